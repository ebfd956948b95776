// The HTTP/1.1 client the SDKs send through: pooled keep-alive connections per
// io_context (a runtime shard, or a blocking caller's own context) and per
// (scheme, host, port), TLS, proxies, a resolver hook, time-outs, streamed
// request and response bodies.
#pragma once

#include "platform/bytes/byte_stream.h"
#include "platform/http/error.h"
#include "platform/http/headers.h"
#include "platform/http/resolver.h"
#include "platform/http/tls.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace platform::http {

struct Request {
  std::string method;
  std::string url;  // absolute http or https URL; its path and query go out byte for byte
  // Sent exactly as given, in this order. A body is framed by the Content-Length
  // or "Transfer-Encoding: chunked" given here; a body with neither goes chunked
  // (and that header is added). Without a Host header the URL's authority is sent.
  Headers headers;
  std::unique_ptr<bytes::ByteStream> body;  // none: no body
};

struct Response {
  unsigned status = 0;
  std::string reason;
  Headers headers;  // arrival order, names lower-cased
  std::optional<std::uint64_t> content_length;
  // Read at the caller's pace, by this task or a later one on the same
  // io_context (within the same block_on call when the exchange ran in one).
  // A body shorter than announced ends in an error; dropping it unread closes
  // the connection instead of returning it to the pool.
  std::unique_ptr<bytes::ByteStream> body;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct ProxyConfig {
  std::string host;
  std::uint16_t port = 0;
  // Basic credentials, sent only when both are non-empty.
  std::string username;
  std::string password;
};

// A time-out past what the clock can count (milliseconds::max() included)
// means no practical limit, never an expired deadline.
struct ClientConfig {
  // Covers name resolution, TCP connect, the proxy tunnel and the TLS handshake.
  std::chrono::milliseconds connect_timeout{10'000};
  // From the start of the exchange to the response head; none for no limit.
  std::optional<std::chrono::milliseconds> request_timeout;
  // Whether the request time-out goes on while the response body is read.
  bool timeout_covers_body = false;
  // Idle connections kept per shard and per (scheme, host, port).
  std::size_t max_idle_per_host = 1024;
  std::chrono::milliseconds idle_timeout{60'000};
  // How long a request with "Expect: 100-continue" waits for an interim answer
  // before it sends its body anyway.
  std::chrono::milliseconds continue_timeout{1'000};
  TlsConfig tls;
  std::optional<ProxyConfig> proxy;
  // Chooses the addresses of every host the client dials (the proxy's too);
  // none: resolve_host.
  std::shared_ptr<Resolver> resolver;
  std::string user_agent;  // sent when a request has none; empty: never
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails when the TLS settings cannot be used.
  static std::expected<std::shared_ptr<Client>, Error> create(ClientConfig config);
  ~Client();

  // One exchange on a pooled or new connection of the calling coroutine's
  // io_context. Every status is a success; redirects are not followed.
  // Cancelling the coroutine closes the connection at once.
  boost::asio::awaitable<std::expected<Response, Error>> execute(Request request);

  // Idle connections of this client held by the calling coroutine's io_context.
  boost::asio::awaitable<std::size_t> idle_connections();

  const ClientConfig& config() const { return config_; }

  struct State;
  // Only create() can make the key, so clients always live in a shared_ptr.
  class Key {
    friend class Client;
    Key() = default;
  };
  Client(Key, ClientConfig config, std::shared_ptr<State> state);

 private:
  ClientConfig config_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
