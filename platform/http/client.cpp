/*
 * Sends HTTP/1.1 requests over pooled or newly dialled connections and hands back responses whose
 * bodies are read on demand. execute checks the request, takes an idle connection or has connect
 * dial one (through a proxy and TLS where needed), and exchange_on writes the head and body and
 * reads the final response head. The connection then moves into a ResponseBody, which returns it
 * to the pool after the last byte. A connection's deadline is armed around socket work and
 * disarmed before the connection changes hands. The pool, body buffers and TLS context live in a
 * State shared with the client's exchanges.
 */
#include "platform/http/client.h"

#include "platform/http/connection.h"
#include "platform/http/pool.h"
#include "platform/http/request_url.h"
#include "platform/http/tls_context.h"
#include "platform/log/log.h"
#include "platform/time/saturating.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <mutex>
#include <variant>

namespace platform::http {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using bytes::Bytes;
using detail::Clock;
using detail::Connection;
using detail::ConstBuffers;
using detail::PoolKey;

namespace {

constexpr std::string_view kLogTarget = "platform::http::client";

std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

// The buffer holds 4 characters for each started group of 3 bytes, plus one for the NUL that
// EVP_EncodeBlock appends. A text of 9 bytes needs 12 characters, so 13 are reserved and the
// resize cuts the NUL off again.
std::string base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its own colons apart
// from the port: ::1 with port 443 gives [::1]:443.
std::string host_port(const std::string& host, std::uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// An empty value means no limit, so the other one wins; the result is empty only when both are.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Looks for a token in a comma-separated header value, ignoring case and the blanks around each
// item. "keep-alive, Close" holds "close", while "closed" does not, because whole items are
// compared.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Stands in as the body of a response that was complete with its head, so a successful execute
// always sets a body that the caller can read.
class EmptyBody final : public bytes::ByteStream {
 public:
  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    co_return std::nullopt;
  }
};

// How the request body travels, decided from the caller's headers.
struct Framing {
  // Empty when the caller gave no Content-Length. send_body holds the source to this number, so
  // that the bytes sent match what the head announced.
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  // Set only when chunked framing was chosen here; a Transfer-Encoding header from the caller is
  // already copied by request_head and must not appear twice.
  bool add_chunked_header = false;
};

// Rejects contradictory headers before a connection is used, because a server that reads the body
// length differently would take leftover body bytes for the next request. A body without either
// header is sent chunked.
std::expected<Framing, Error> framing_of(const Request& request) {
  Framing framing;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "content-length")) {
      std::uint64_t length = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The number has to fill the whole value, so "12a", "+5", an empty value and one too large
      // for 64 bits are all refused.
      if (ec != std::errc{} || ptr != value.data() + value.size()) {
        return fail(ErrorKind::InvalidRequest, "the Content-Length header is not a number");
      }
      // A repeated header with the same number passes; only differing numbers are refused.
      if (framing.content_length && *framing.content_length != length) {
        return fail(ErrorKind::InvalidRequest,
                    "the request has two different Content-Length headers");
      }
      framing.content_length = length;
    } else if (iequals(name, "transfer-encoding")) {
      if (!has_token(value, "chunked")) {
        return fail(ErrorKind::InvalidRequest,
                    "only the chunked transfer coding is supported for request bodies");
      }
      framing.chunked = true;
    }
  }
  if (framing.chunked && framing.content_length) {
    return fail(ErrorKind::InvalidRequest,
                "the request has both Content-Length and Transfer-Encoding");
  }
  if (!request.body) {
    // Content-Length: 0 without a body is consistent and passes.
    if (framing.chunked || framing.content_length.value_or(0) != 0) {
      return fail(ErrorKind::InvalidRequest, "the request announces a body but has none");
    }
  } else if (!framing.chunked && !framing.content_length) {
    framing.chunked = true;
    framing.add_chunked_header = true;
  }
  return framing;
}

}  // namespace

// Held by shared_ptr from the client and from each running exchange, but only weakly by response
// bodies. A body still being read after the client is gone finds no State to return its connection
// to, and the connection is closed instead.
struct Client::State {
  // Shared with the pools of every io_context this client used; they drop its
  // idle connections once it is gone (see pool.h).
  detail::PoolOwner pool;
  // Shared by every connection of the client, so a body buffer freed after
  // one response serves the next on any connection.
  detail::BodyBuffers body_buffers;

  // Built on the first https connection (or at creation for explicit TLS
  // material), so a client that never speaks TLS never loads trust material.
  std::expected<std::shared_ptr<asio::ssl::context>, Error> tls_context(const TlsConfig& config) {
    // call_once makes parallel first connections build a single context and wait for it. The
    // result is stored even when it is an error, so later https connections get the same error
    // without a new try.
    std::call_once(tls_once, [&] { tls = detail::make_client_context(config); });
    return tls;
  }

  void checkin(std::unique_ptr<Connection> conn) { detail::checkin(pool, std::move(conn)); }

 private:
  std::once_flag tls_once;
  std::expected<std::shared_ptr<asio::ssl::context>, Error> tls{nullptr};
};

namespace {

// Streams one response body and owns the connection while doing so. conn_ is empty once the body
// has ended or failed, and destroying the stream earlier closes the connection, since unread body
// bytes would be taken for the next response.
class ResponseBody final : public bytes::ByteStream {
 public:
  ResponseBody(std::weak_ptr<Client::State> pool, std::unique_ptr<Connection> conn,
               std::optional<Clock::time_point> deadline, bool reusable,
               std::optional<std::uint64_t> announced)
      : pool_(std::move(pool)),
        conn_(std::move(conn)),
        deadline_(deadline),
        reusable_(reusable),
        announced_(announced) {}

  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    // A failure is kept and repeated on each later pull, so a broken body cannot look like one
    // that ended normally.
    if (!failure_.empty()) co_return std::unexpected(failure_);
    if (!conn_) co_return std::nullopt;
    if (conn_->reader.done()) {
      release();
      co_return std::nullopt;
    }
    // Sized to what the body still has, so a small answer costs a small buffer.
    auto lease = conn_->body_buffers.take(chunk_size());
    // Armed once for the whole body: the instant is the same for every piece,
    // and re-arming per piece cost two timer updates each. Between pieces
    // nothing waits on the socket; an expiry then fails the next read.
    if (deadline_ && !armed_) {
      conn_->deadline.arm(deadline_, &conn_->stream->socket());
      armed_ = true;
    }
    auto [ec, n] = co_await conn_->reader.read_body(*conn_->stream,
                                                    asio::buffer(lease.data.get(), lease.capacity));
    if (ec) {
      // The text has to be built first, because describe() reads the byte count and the deadline
      // from the connection dropped on the next line.
      failure_ = describe(ec);
      conn_.reset();
      co_return std::unexpected(failure_);
    }
    if (n == 0) {
      // Nothing was read into the lease, so the buffer goes back without a chunk being made of it.
      conn_->body_buffers.restore(std::move(lease));
      if (conn_->reader.done()) release();
      co_return std::nullopt;
    }
    Bytes chunk = conn_->body_buffers.publish(std::move(lease), n);
    // The connection is released along with the last chunk, not on the pull after it, so a caller
    // that stops there still leaves it reusable.
    if (conn_->reader.done()) release();
    co_return chunk;
  }

 private:
  // A body shorter than a full buffer asks for what it still has, so a small
  // answer pins no full buffer while its reader holds it. A longer body reads
  // every piece into a reusable full-size buffer, filled only up to the
  // announced length: its last, shorter piece then needs no fresh memory (a
  // mapping per body of its own would cost a system call pair and zeroed pages
  // each time), and one short piece per large body pins little.
  std::size_t chunk_size() const {
    constexpr std::size_t full = detail::BodyBuffers::kChunk;
    // Without an announced length the size cannot be foreseen, so a full buffer is used.
    if (!announced_ || *announced_ >= full) return full;
    const std::uint64_t received = conn_->reader.body_received();
    if (received >= *announced_) return full;
    // An answer of 1000 bytes asks for 1000 at first and, if 400 came in, for 600 on the next
    // pull.
    const std::uint64_t rest = *announced_ - received;
    return rest < full ? static_cast<std::size_t>(rest) : full;
  }

  std::string describe(const error_code& ec) const {
    const auto received = conn_->reader.body_received();
    // The deadline is looked at first, so that an expiry is reported as a timeout whatever error
    // the read itself ended with.
    if (conn_->deadline.expired()) {
      return fmt::format("timed out reading the response body after {} bytes", received);
    }
    if (ec == asio::error::operation_aborted) return "reading the response body was cancelled";
    if (announced_) {
      return fmt::format("premature end, expected {}, actual {}", *announced_, received);
    }
    return fmt::format("response body failed after {} bytes: {}", received,
                       detail::parse_error_text(ec));
  }

  // Ends the use of the connection. It returns to the pool only if both sides keep it open and no
  // bytes are left over in the reader, since those would be read as the start of the next answer.
  // Otherwise the local pointer closes it on return.
  void release() {
    auto conn = std::move(conn_);
    // The armed deadline must not reach the connection's next user, whose exchange has a deadline
    // of its own.
    if (armed_) conn->deadline.disarm();
    if (!reusable_ || conn->reader.has_buffered_bytes()) return;
    if (auto pool = pool_.lock()) pool->checkin(std::move(conn));
  }

  std::weak_ptr<Client::State> pool_;
  std::unique_ptr<Connection> conn_;
  std::optional<Clock::time_point> deadline_;
  bool reusable_;
  std::optional<std::uint64_t> announced_;
  bool armed_ = false;
  std::string failure_;
};

// What one exchange needs besides the request; lives in execute's frame.
struct Exchange {
  // A reference into the client, valid because execute holds a shared_ptr to the client for as
  // long as the Exchange lives.
  const ClientConfig& config;
  std::shared_ptr<Client::State> state;
  RequestUrl url;
  PoolKey key;
  // One instant for the whole exchange, retries included; empty when the client has no request
  // timeout.
  std::optional<Clock::time_point> request_deadline;
};

Error timeout_error(const char* what, std::chrono::milliseconds limit) {
  return Error{ErrorKind::Timeout, fmt::format("{} timed out after {} ms", what, limit.count())};
}

// Turns a host into endpoints, through the configured resolver if there is one and resolve_host
// otherwise. The host is taken by value so that the coroutine keeps its own copy while it is
// suspended.
asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, Error>> addresses_of(
    const ClientConfig& config, std::string host, std::uint16_t port) {
  std::vector<asio::ip::tcp::endpoint> out;
  if (config.resolver) {
    auto answer = co_await config.resolver->resolve(host);
    if (!answer) co_return fail(ErrorKind::Resolve, std::move(answer.error()));
    for (auto endpoint : *answer) {
      // The port always comes from the URL or the proxy settings; one set by the resolver is
      // overwritten.
      endpoint.port(port);
      out.push_back(endpoint);
    }
    if (out.empty()) co_return fail(ErrorKind::Resolve, fmt::format("no address for {}", host));
  } else {
    auto answer = co_await resolve_host(host);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    for (const auto& address : *answer) out.emplace_back(address, port);
  }
  co_return out;
}

// Asks the proxy for a raw connection to the target. It runs on the plain stream before TLS
// starts, so the proxy sees the host and port but not the request.
asio::awaitable<std::expected<void, Error>> open_tunnel(Connection& conn, const ProxyConfig& proxy,
                                                        const RequestUrl& url) {
  const auto authority = host_port(url.host, url.port);
  std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  // Credentials are sent only when both user name and password are set.
  if (!proxy.username.empty() && !proxy.password.empty()) {
    head += fmt::format("Proxy-Authorization: Basic {}\r\n",
                        base64(proxy.username + ":" + proxy.password));
  }
  head += "\r\n";
  ConstBuffers buffers;
  buffers.items[buffers.count++] = asio::buffer(head);
  if (auto ec = co_await detail::write_all(*conn.stream, buffers)) {
    co_return fail(kind_of(ec, ErrorKind::Proxy),
                   fmt::format("sending CONNECT to the proxy failed: {}", os_error_text(ec)));
  }
  detail::Http1Reader reader(detail::Http1Reader::Side::Client);
  // The true is what a HEAD request passes too: a successful CONNECT answer has no body, and what
  // follows its head belongs to the tunnel.
  reader.start(true);
  if (auto ec = co_await reader.read_header(*conn.stream)) {
    co_return fail(
        kind_of(ec, ErrorKind::Proxy),
        fmt::format("reading the proxy's CONNECT answer failed: {}", detail::parse_error_text(ec)));
  }
  const unsigned status = reader.head().status;
  if (status == 407) {
    co_return fail(ErrorKind::Proxy, "the proxy requires authentication (407)");
  }
  if (status < 200 || status > 299) {
    co_return fail(
        ErrorKind::Proxy,
        fmt::format("the proxy refused the tunnel to {} with status {}", authority, status));
  }
  // This reader is local, so bytes it had already taken from the socket would be lost to the TLS
  // handshake that follows.
  if (reader.has_buffered_bytes()) {
    co_return fail(ErrorKind::Proxy, "the proxy sent data before the tunnel was used");
  }
  co_return std::expected<void, Error>{};
}

// Dials the target or the proxy and prepares the stream up to the point where a request can be
// written. Name lookup, all connection attempts, the tunnel and the handshake share one deadline,
// so many addresses do not add up to a longer wait.
asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> connect(Exchange& ex) {
  const auto& config = ex.config;
  const auto connect_deadline =
      earliest(time::saturating_add(Clock::now(), config.connect_timeout), ex.request_deadline);
  const bool via_proxy = config.proxy.has_value();
  const std::string dial_host = via_proxy ? config.proxy->host : ex.url.host;
  const std::uint16_t dial_port = via_proxy ? config.proxy->port : ex.url.port;
  auto executor = co_await asio::this_coro::executor;

  asio::steady_timer timer(executor, *connect_deadline);
  // Whichever finishes first wins and the other is cancelled; index 1 means that the timer ran out
  // during the lookup.
  auto raced = co_await (addresses_of(config, dial_host, dial_port) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1)
    co_return std::unexpected(timeout_error("connecting", config.connect_timeout));
  auto addresses = std::get<0>(std::move(raced));
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));

  std::unique_ptr<Connection> conn;
  std::string last_error;
  // Addresses are tried one after another. A refused one leads to the next, while a timeout or
  // cancellation ends the attempt, and only the last failure is reported.
  for (const auto& endpoint : *addresses) {
    asio::ip::tcp::socket socket(executor);
    detail::Deadline deadline(executor);
    deadline.arm(connect_deadline, &socket);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    // Disarmed before the socket moves into the stream, because the deadline was given a pointer
    // to this local one.
    deadline.disarm();
    if (deadline.expired())
      co_return std::unexpected(timeout_error("connecting", config.connect_timeout));
    if (ec == asio::error::operation_aborted)
      co_return fail(ErrorKind::Cancelled, "connecting was cancelled");
    if (ec) {
      last_error = fmt::format("connecting to {} ({}) failed: {}", host_port(dial_host, dial_port),
                               endpoint_text(endpoint), os_error_text(ec));
      continue;
    }
    // TCP_NODELAY sends small writes at once; a failure to set it is ignored, as the connection
    // works without it.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    conn = std::make_unique<Connection>(ex.key, detail::make_tcp_stream(std::move(socket)),
                                        ex.state->body_buffers);
    break;
  }
  if (!conn) co_return fail(ErrorKind::Connect, std::move(last_error));

  // From here on the connection's own deadline guards the proxy and TLS steps, against the same
  // instant as before.
  conn->deadline.arm(connect_deadline, &conn->stream->socket());
  if (via_proxy && ex.url.https) {
    auto tunnel = co_await open_tunnel(*conn, *config.proxy, ex.url);
    if (!tunnel) {
      if (conn->deadline.expired())
        co_return std::unexpected(timeout_error("connecting", config.connect_timeout));
      co_return std::unexpected(std::move(tunnel.error()));
    }
  }
  if (ex.url.https) {
    // Loaded only now, when an https connection is being made; State keeps the result for the next
    // one.
    auto tls = ex.state->tls_context(config.tls);
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    // The TCP socket, with any tunnel already open on it, moves into a TLS stream. Since the
    // deadline was armed with the old stream's socket, it is disarmed there and armed again on the
    // new Connection.
    auto socket = std::move(conn->stream->socket());
    auto tls_stream = detail::make_tls_stream(std::move(socket), *tls);
    conn->deadline.disarm();
    conn = std::make_unique<Connection>(ex.key, std::move(tls_stream), ex.state->body_buffers);
    conn->deadline.arm(connect_deadline, &conn->stream->socket());
    // The name passed is that of the URL's host, not of the proxy, because the TLS session runs
    // through the tunnel to the target.
    auto handshake =
        co_await conn->stream->client_handshake(ex.url.host, config.tls.verify_certificates);
    if (!handshake) {
      if (conn->deadline.expired())
        co_return std::unexpected(timeout_error("connecting", config.connect_timeout));
      co_return std::unexpected(std::move(handshake.error()));
    }
  }
  conn->deadline.disarm();
  // Only plain http is forwarded by the proxy itself; https goes through the tunnel and is written
  // as if to the target directly. request_head chooses the form of the request line by this flag.
  conn->forward_proxy = via_proxy && !ex.url.https;
  co_return std::move(conn);
}

// Builds the request line and headers as one string. The caller's headers go in unchanged and
// defaults are added only where they are missing; execute has already refused names and values
// that could break the line structure.
std::string request_head(const Request& request, const Exchange& ex, const Connection& conn,
                         const Framing& framing) {
  std::string head;
  head.reserve(256 + request.url.size() + request.headers.size() * 64);
  head += request.method;
  head += ' ';
  if (conn.forward_proxy) {
    head += "http://";
    head += ex.url.authority;
  }
  head += ex.url.target;
  head += " HTTP/1.1\r\n";
  if (!find_header(request.headers, "host")) head += fmt::format("Host: {}\r\n", ex.url.authority);
  for (const auto& [name, value] : request.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!ex.config.user_agent.empty() && !find_header(request.headers, "user-agent")) {
    head += fmt::format("User-Agent: {}\r\n", ex.config.user_agent);
  }
  // Added only for a forwarding proxy. For a tunnel the credentials went out with CONNECT, and
  // repeating them here would hand them to the target server.
  if (conn.forward_proxy && !ex.config.proxy->username.empty() &&
      !ex.config.proxy->password.empty()) {
    head += fmt::format("Proxy-Authorization: Basic {}\r\n",
                        base64(ex.config.proxy->username + ":" + ex.config.proxy->password));
  }
  if (framing.add_chunked_header) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  return head;
}

// Why an I/O step failed, in the order that explains it best.
asio::awaitable<Error> io_error(Connection& conn, const Exchange& ex, const error_code& ec,
                                std::string_view step) {
  // The dereference relies on the deadline being armed from request_deadline during an exchange,
  // which has a value only when request_timeout is set.
  if (conn.deadline.expired()) co_return timeout_error("the request", *ex.config.request_timeout);
  const auto cs = co_await asio::this_coro::cancellation_state;
  // A cancelled coroutine may see another error than operation_aborted, so its cancellation state
  // is asked as well.
  if (cs.cancelled() != asio::cancellation_type::none || ec == asio::error::operation_aborted) {
    co_return Error{ErrorKind::Cancelled, fmt::format("{} was cancelled", step)};
  }
  co_return Error{kind_of(ec, ErrorKind::Io),
                  fmt::format("{} failed: {}", step, detail::parse_error_text(ec))};
}

// The next chunk of the request body; a source that stalls past the request
// deadline is abandoned.
asio::awaitable<std::expected<std::optional<Bytes>, Error>> next_chunk(
    bytes::ByteStream& body, std::optional<Clock::time_point> deadline) {
  std::expected<std::optional<Bytes>, std::string> chunk;
  if (deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    // The race cancels the loser, so a stalled source is not left running. as_tuple turns the
    // timer's own error into a value instead of an exception.
    auto raced = co_await (body.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
      co_return fail(ErrorKind::Timeout, "the request timed out waiting for its body source");
    }
    chunk = std::get<0>(std::move(raced));
  } else {
    chunk = co_await body.next();
  }
  if (!chunk)
    co_return fail(ErrorKind::Body, fmt::format("the request body failed: {}", chunk.error()));
  co_return std::move(*chunk);
}

// Pulls the source chunk by chunk and writes each one before asking for the next, so a slow server
// slows the source down. Chunked bodies get size lines and a closing chunk, others are written as
// they are and counted against Content-Length.
asio::awaitable<std::expected<void, Error>> send_body(Connection& conn, const Exchange& ex,
                                                      bytes::ByteStream& body,
                                                      const Framing& framing) {
  std::uint64_t sent = 0;
  for (;;) {
    // While the source is awaited nothing is written, and next_chunk watches the request deadline
    // with its own timer.
    conn.deadline.disarm();
    auto chunk = co_await next_chunk(body, ex.request_deadline);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    ConstBuffers buffers;
    std::string frame;
    if (!*chunk) {
      // A short body is an error because the server would go on waiting for the bytes that were
      // announced.
      if (framing.content_length && sent != *framing.content_length) {
        co_return fail(ErrorKind::Body, fmt::format("the request body ended after {} of {} bytes",
                                                    sent, *framing.content_length));
      }
      if (!framing.chunked) co_return std::expected<void, Error>{};
      // The chunk of size 0 ends a chunked body; the explicit 5 leaves out the literal's NUL.
      buffers.items[buffers.count++] = asio::buffer("0\r\n\r\n", 5);
    } else {
      const Bytes& data = **chunk;
      // In chunked framing a chunk of size 0 would end the body early, so empty chunks are not
      // written.
      if (data.empty()) continue;
      // sent never exceeds the announced length, so the subtraction cannot wrap. The check comes
      // before the write, so no byte beyond that length reaches the server.
      if (framing.content_length && data.size() > *framing.content_length - sent) {
        co_return fail(ErrorKind::Body, fmt::format("the request body is longer than its "
                                                    "Content-Length of {} bytes",
                                                    *framing.content_length));
      }
      sent += data.size();
      if (framing.chunked) {
        // The size line is hexadecimal: 26 bytes give "1a". frame is declared outside this branch
        // because the buffers only point at it until the write is done.
        frame = fmt::format("{:x}\r\n", data.size());
        buffers.items[buffers.count++] = asio::buffer(frame);
      }
      buffers.items[buffers.count++] = asio::buffer(data.data(), data.size());
      if (framing.chunked) buffers.items[buffers.count++] = asio::buffer("\r\n", 2);
    }
    conn.deadline.arm(ex.request_deadline, &conn.stream->socket());
    if (auto ec = co_await detail::write_all_unsplit(*conn.stream, buffers)) {
      co_return std::unexpected(co_await io_error(conn, ex, ec, "sending the request body"));
    }
    if (!*chunk) co_return std::expected<void, Error>{};
  }
}

// Reads up to the final response head, skipping interim answers.
asio::awaitable<std::expected<void, Error>> read_final_head(Connection& conn, const Exchange& ex,
                                                            bool head_request) {
  for (;;) {
    // The reader is started afresh for every head, so an interim 100 or 103 leaves nothing behind
    // in the final response.
    conn.reader.start(head_request);
    conn.deadline.arm(ex.request_deadline, &conn.stream->socket());
    auto ec = co_await conn.reader.read_header(*conn.stream);
    if (ec) co_return std::unexpected(co_await io_error(conn, ex, ec, "reading the response head"));
    const unsigned status = conn.reader.head().status;
    // No upgrade is supported, and after a 101 the bytes on the connection would no longer be
    // HTTP/1.1.
    if (status == 101) co_return fail(ErrorKind::Protocol, "unexpected 101 Switching Protocols");
    if (status >= 200) co_return std::expected<void, Error>{};
  }
}

// Waits until the server answers or `continue_timeout` passes: true when an
// answer is there to be read.
asio::awaitable<bool> await_interim(Connection& conn, std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           time::saturating_add(Clock::now(), wait));
  // Waits only for the socket to become readable and takes no bytes. A socket error counts as an
  // answer too, and the header read that follows then meets it.
  auto raced = co_await (conn.stream->socket().async_wait(asio::socket_base::wait_read,
                                                          asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return raced.index() == 0;
}

// Runs one request on one connection up to the final response head and leaves the body to the
// caller. head_written tells execute whether another attempt is still possible, and reusable is
// only ever lowered here.
asio::awaitable<std::expected<Response, Error>> exchange_on(Connection& conn, Exchange& ex,
                                                            Request& request,
                                                            const Framing& framing,
                                                            bool& head_written, bool& reusable) {
  const std::string head = request_head(request, ex, conn, framing);
  ConstBuffers buffers;
  buffers.items[buffers.count++] = asio::buffer(head);
  conn.deadline.arm(ex.request_deadline, &conn.stream->socket());
  if (auto ec = co_await detail::write_all(*conn.stream, buffers)) {
    co_return std::unexpected(co_await io_error(conn, ex, ec, "sending the request head"));
  }
  // Set before the first body chunk is pulled: a source can be read once, so from here on the
  // request cannot be repeated.
  head_written = true;
  const bool head_request = request.method == "HEAD";
  bool final_read = false;
  if (request.body) {
    const auto expect = find_header(request.headers, "expect");
    if (expect && iequals(*expect, "100-continue")) {
      // await_interim has its own shorter timer. If that runs out, the body is sent anyway, as a
      // server may ignore the Expect header.
      conn.deadline.disarm();
      if (co_await await_interim(conn, ex.config.continue_timeout)) {
        conn.reader.start(head_request);
        conn.deadline.arm(ex.request_deadline, &conn.stream->socket());
        auto ec = co_await conn.reader.read_header(*conn.stream);
        if (ec)
          co_return std::unexpected(co_await io_error(conn, ex, ec, "reading the response head"));
        // A status below 200 other than 101 is the go-ahead; the body follows, and read_final_head
        // then reads the real answer.
        if (conn.reader.head().status >= 200) {
          // An early final answer: the body is not sent and the server may not
          // expect the connection to carry on.
          final_read = true;
          reusable = false;
        } else if (conn.reader.head().status == 101) {
          co_return fail(ErrorKind::Protocol, "unexpected 101 Switching Protocols");
        }
      }
    }
    if (!final_read) {
      auto sent = co_await send_body(conn, ex, *request.body, framing);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    // The source is dropped as soon as it is no longer needed, also after an early final answer,
    // so its file or buffers are not held while the response is read.
    request.body.reset();
  }
  if (!final_read) {
    auto got = co_await read_final_head(conn, ex, head_request);
    if (!got) co_return std::unexpected(std::move(got.error()));
  }
  conn.deadline.disarm();
  auto& head_in = conn.reader.head();
  Response response;
  response.status = head_in.status;
  // Reason and headers are moved out of the reader, so they are not to be read from it again; the
  // reader itself goes on to read the body.
  response.reason = std::move(head_in.reason);
  response.headers = std::move(head_in.headers);
  response.content_length = head_in.content_length;
  // Both sides must agree: a close asked for by the caller or an early final answer is not undone
  // by a keep-alive from the server.
  reusable = reusable && head_in.keep_alive;
  co_return response;
}

}  // namespace

Client::Client(Key, ClientConfig config, std::shared_ptr<State> state)
    : config_(std::move(config)), state_(std::move(state)) {}

Client::~Client() = default;

// Checks the settings and builds the shared State. Apart from explicit TLS material nothing is
// loaded, and no connection is opened before the first request.
std::expected<std::shared_ptr<Client>, Error> Client::create(ClientConfig config) {
  if (config.proxy && (config.proxy->host.empty() || config.proxy->port == 0)) {
    return fail(ErrorKind::InvalidRequest, "the proxy needs a host and a port");
  }
  if (!config.tls.verify_certificates) {
    platform::log::warn(kLogTarget, "TLS certificate verification is switched off for this client");
  }
  auto state = std::make_shared<State>();
  // This pointer also tells the pools which client a connection belongs to, so each client gets an
  // object of its own even with equal settings.
  state->pool = std::make_shared<const detail::PoolSettings>(detail::PoolSettings{
      config.max_idle_per_host, time::saturating_cast<Clock::duration>(config.idle_timeout)});
  // Explicit TLS material is checked now, so a client that cannot use it is
  // refused at once.
  if (config.tls.identity || !config.tls.extra_roots.empty()) {
    if (auto tls = state->tls_context(config.tls); !tls) return std::unexpected(tls.error());
  }
  return std::make_shared<Client>(Key{}, std::move(config), std::move(state));
}

// Counts only connections pooled for the caller's own execution context; those left idle on other
// contexts are not included.
asio::awaitable<std::size_t> Client::idle_connections() {
  auto executor = co_await asio::this_coro::executor;
  co_return detail::idle_count(executor, state_->pool);
}

// Everything about the request is checked before the pool or the network is touched. The response
// is returned once its head is in, and the connection stays tied to the returned body until that
// is read.
asio::awaitable<std::expected<Response, Error>> Client::execute(Request request) {
  const auto self = shared_from_this();  // the exchange reads the configuration throughout
  auto url = parse_request_url(request.url);
  if (!url) co_return std::unexpected(std::move(url.error()));
  if (!is_token(request.method)) {
    co_return fail(ErrorKind::InvalidRequest, fmt::format("invalid method {:?}", request.method));
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) {
      co_return fail(ErrorKind::InvalidRequest, fmt::format("invalid header name {:?}", name));
    }
    // The value is left out of the text: it may be a credential.
    if (!is_valid_header_value(value)) {
      co_return fail(
          ErrorKind::InvalidRequest,
          fmt::format("the value of header {} holds bytes a request cannot carry", name));
    }
  }
  auto framing = framing_of(request);
  if (!framing) co_return std::unexpected(std::move(framing.error()));

  auto executor = co_await asio::this_coro::executor;
  Exchange ex{config_, state_, std::move(*url), {}, std::nullopt};
  // Filled in after the Exchange is built, because the URL has been moved into it. Scheme, host
  // and port together decide which idle connections fit.
  ex.key = PoolKey{ex.url.https, ex.url.host, ex.url.port};
  // The clock starts before the pool lookup, so time spent connecting counts against the request
  // timeout.
  if (config_.request_timeout)
    ex.request_deadline = time::saturating_add(Clock::now(), *config_.request_timeout);
  bool close_requested = false;
  if (auto c = find_header(request.headers, "connection")) close_requested = has_token(*c, "close");

  // Only the first attempt asks the pool. A retry dials, so it cannot run into another stale idle
  // connection.
  for (int attempt = 0;; ++attempt) {
    auto conn = attempt == 0 ? detail::checkout(executor, state_->pool, ex.key) : nullptr;
    if (!conn) {
      auto made = co_await connect(ex);
      if (!made) co_return std::unexpected(std::move(made.error()));
      conn = std::move(*made);
    }
    bool head_written = false;
    // Starts anew with each attempt, since the answer on one connection says nothing about the
    // next.
    bool reusable = !close_requested;
    auto response = co_await exchange_on(*conn, ex, request, *framing, head_written, reusable);
    if (!response) {
      // A pooled connection the server dropped just before the request went out:
      // nothing was sent, so a fresh connection may carry it.
      if (conn->reused && !head_written && response.error().kind == ErrorKind::Reset) continue;
      co_return std::unexpected(std::move(response.error()));
    }
    // Without timeout_covers_body the limit ends with the response head, and a long download may
    // take any time.
    const auto body_deadline = config_.timeout_covers_body ? ex.request_deadline : std::nullopt;
    // The response has no body to read, as after HEAD, so the connection goes back to the pool now
    // instead of waiting for the caller.
    if (conn->reader.done()) {
      if (reusable && !conn->reader.has_buffered_bytes()) state_->checkin(std::move(conn));
      response->body = std::make_unique<EmptyBody>();
    } else {
      // The body takes over the connection together with the verdict on reuse, and returns it to
      // the pool itself once everything has been read.
      response->body = std::make_unique<ResponseBody>(state_, std::move(conn), body_deadline,
                                                      reusable, response->content_length);
    }
    co_return std::move(*response);
  }
}

}  // namespace platform::http
