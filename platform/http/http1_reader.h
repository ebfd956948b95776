// Reads HTTP/1.1 message heads and bodies from one connection (client or
// server side); the only user of Beast's parser. Internal to platform/http.
#pragma once

#include "platform/http/headers.h"
#include "platform/http/stream.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::http::detail {

struct MessageHead {
  unsigned status = 0;  // responses
  std::string reason;   // responses
  std::string method;   // requests
  std::string target;   // requests
  unsigned version = 11;
  Headers headers;  // arrival order; names lower-cased on the client side
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool keep_alive = true;
};

class Http1Reader {
 public:
  enum class Side { Client, Server };
  explicit Http1Reader(Side side);
  ~Http1Reader();
  Http1Reader(const Http1Reader&) = delete;
  Http1Reader& operator=(const Http1Reader&) = delete;

  // Starts the next message on the connection; `no_body` for answers to HEAD.
  void start(bool no_body);
  boost::asio::awaitable<boost::system::error_code> read_header(AnyStream& stream);
  MessageHead& head();
  // Body bytes into `buffer`: the count, 0 once the body is complete. Past its
  // first piece, a body of announced length fills the buffer (up to what it
  // still has) before it returns.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_body(
      AnyStream& stream, boost::asio::mutable_buffer buffer);
  bool done() const;
  // Body bytes received so far in this message.
  std::uint64_t body_received() const;
  // Bytes received beyond the current message.
  bool has_buffered_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reader's texts for its errors ("partial message" and the like).
std::string parse_error_text(const boost::system::error_code& ec);

}  // namespace platform::http::detail
