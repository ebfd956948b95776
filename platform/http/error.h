// Error values of the HTTP layer: a kind that retry decisions can branch on and
// a message text fit to be shown to a user (the SDKs wrap it into their own errors).
#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace platform::http {

enum class ErrorKind {
  InvalidRequest,  // the request cannot be sent as given (URL, header name or value, body)
  Resolve,         // name resolution failed or gave no address
  Connect,         // no TCP connection could be made
  Tls,             // TLS handshake or certificate verification failed
  Proxy,           // the proxy refused or failed the tunnel
  Timeout,         // the connect or request time-out ran out
  Reset,           // the peer closed or reset the connection mid-exchange
  Protocol,        // the peer sent something that is not valid HTTP/1.1
  Body,            // the request body source failed or broke its declared length
  Cancelled,       // the exchange was cancelled by its caller
  Io,              // any other socket or file failure
};

// "invalid request", "resolve", "connect", ...
std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string message;

  // "<kind>: <message>", the form that goes into causes and logs.
  std::string to_string() const;
};

// The system's text for an error code, with " (os error N)" appended when the
// code comes from the operating system.
std::string os_error_text(const boost::system::error_code& ec);

// Maps a socket error to a kind: resets and end-of-stream to Reset, aborted
// operations to Cancelled, everything else to `fallback`.
ErrorKind kind_of(const boost::system::error_code& ec, ErrorKind fallback);

}  // namespace platform::http
