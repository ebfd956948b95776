/*
 * Turns Boost error codes into the HTTP layer's error kinds and message texts.
 */
#include "platform/http/error.h"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace platform::http {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest:
      return "invalid request";
    case ErrorKind::Resolve:
      return "resolve";
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Proxy:
      return "proxy";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Reset:
      return "connection reset";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::Body:
      return "body";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Io:
      return "io";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

std::string Error::to_string() const { return fmt::format("{}: {}", kind_name(kind), message); }

std::string os_error_text(const boost::system::error_code& ec) {
  // Codes from other categories, such as asio's eof, have no OS number and give their message
  // alone. On Linux, ECONNREFUSED gives "Connection refused (os error 111)".
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

ErrorKind kind_of(const boost::system::error_code& ec, ErrorKind fallback) {
  namespace error = boost::asio::error;
  // Closing a socket also aborts its pending operations, so an expired Deadline can show up here
  // as Cancelled; Deadline::expired() tells the two apart.
  if (ec == error::operation_aborted) return ErrorKind::Cancelled;
  // stream_truncated is a TLS peer closing without close_notify, which counts as a reset like a
  // bare end of stream.
  if (ec == error::eof || ec == error::connection_reset || ec == error::broken_pipe ||
      ec == error::connection_aborted || ec == boost::asio::ssl::error::stream_truncated) {
    return ErrorKind::Reset;
  }
  return fallback;
}

}  // namespace platform::http
