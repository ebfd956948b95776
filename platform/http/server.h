// A small HTTP/1.1 server for tests and the emulators: keep-alive, streamed
// request and response bodies, chunked coding, TLS with optional client
// certificates, and fault hooks (reset, stall, short or wrong-length bodies).
#pragma once

#include "platform/bytes/byte_stream.h"
#include "platform/http/error.h"
#include "platform/http/headers.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::http {

struct ServerRequest {
  std::string method;
  std::string target;  // as received
  unsigned version = 11;
  Headers headers;  // as received, names in their original case
  boost::asio::ip::tcp::endpoint peer;
  // The body as it arrives; "100 Continue" goes out when it is first pulled.
  bytes::ByteStream* body = nullptr;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// What a handler can make the server do wrong on purpose.
struct Fault {
  enum class Kind {
    None,
    ResetBeforeStatus,    // TCP reset instead of an answer
    ResetAfterBodyBytes,  // reset after `after_bytes` bytes of the response body
    StallBeforeStatus,    // wait `stall` before the status line
    StallAfterBodyBytes,  // wait `stall` after `after_bytes` body bytes, then go on
    CloseAfterResponse,   // close the connection silently after a complete answer
  };
  Kind kind = Kind::None;
  std::uint64_t after_bytes = 0;
  std::chrono::milliseconds stall{0};
};

struct ServerResponse {
  unsigned status = 200;
  std::string reason;  // empty: the usual phrase
  // Sent as given. Without Content-Length or Transfer-Encoding here, a `body`
  // gets its Content-Length and a `stream` goes chunked. A Content-Length that
  // differs from the bytes sent is sent anyway and the connection closes after
  // the answer.
  Headers headers;
  std::string body;
  std::unique_ptr<bytes::ByteStream> stream;
  Fault fault;
};

// Called once per request, on the server's executor; the request lives until
// the handler's coroutine has finished.
using Handler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest&)>;

struct ServerTls {
  std::string cert_chain_pem;
  std::string key_pem;
  std::string client_ca_pem;  // empty: no client certificates asked for
  bool require_client_cert = false;
};

struct ServerConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::optional<ServerTls> tls;
  // False: no listener; the server serves only connections given to adopt().
  bool listen = true;
  // When set, each accepted connection is handed to it (on the server's
  // executor) instead of being served here: one listener can then deal its
  // connections to several servers in turn.
  std::function<void(boost::asio::ip::tcp::socket)> hand_off;
};

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, Error> start(boost::asio::any_io_executor executor,
                                                             ServerConfig config, Handler handler);
  // Stops; destroy the server before its io_context.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Connections accepted so far (keep-alive reuse shows as fewer connections).
  std::uint64_t connections() const;
  // Closes the listener and every connection; safe from any thread.
  void stop();
  // Serves a connection accepted elsewhere, on this server's executor; safe
  // from any thread. A stopped server closes it.
  void adopt(boost::asio::ip::tcp::socket socket);

  struct Impl;

  class Key {
    friend class Server;
    Key() = default;
  };
  Server(Key, std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
