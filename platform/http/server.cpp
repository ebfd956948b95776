/*
 * Runs an HTTP/1.1 server as coroutines on one executor, with optional TLS and with faults, such
 * as stalls and resets, that a response can ask for. Sockets come from the accept loop, unless
 * hand_off takes them, or from adopt(); serve_accepted enters them in the live map and spawns a
 * coroutine that reads a header, calls the handler, sends its answer and drains the request body,
 * over and over. The live map and the stopped flag belong to the executor, so stop() and adopt()
 * post their work there.
 */
#include "platform/http/server.h"

#include "platform/http/http1_reader.h"
#include "platform/http/resolver.h"
#include "platform/http/stream.h"
#include "platform/http/tls_context.h"
#include "platform/log/log.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <map>
#include <utility>

namespace platform::http {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using bytes::Bytes;
using detail::ConstBuffers;

namespace {

constexpr std::string_view kLogTarget = "platform::http::server";
// Both the buffer size for reading a request body and the largest piece of a string body written
// at a time.
constexpr std::size_t kChunk = 64 * 1024;

// Fills the status line when the handler gave no reason of its own; a status not listed here still
// gets a text.
std::string_view reason_for(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

// Lingering for zero seconds makes close drop unsent data and send a TCP reset instead of an
// orderly end, so the peer sees the connection break.
void reset(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// The request body as the handler pulls it.
class RequestBody final : public bytes::ByteStream {
 public:
  RequestBody(detail::AnyStream& stream, detail::Http1Reader& reader, bool expects_continue)
      : stream_(stream), reader_(reader), continue_pending_(expects_continue) {}

  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    // A failure is kept and repeated on later calls, so a stream that broke halfway is not read
    // again.
    if (!failure_.empty()) co_return std::unexpected(failure_);
    // Checked before the interim answer, so a request with nothing left to read never triggers
    // "100 Continue".
    if (reader_.done()) co_return std::nullopt;
    if (continue_pending_) {
      // Cleared before the write, so the interim answer goes out at most once, and only when the
      // handler first pulls the body.
      continue_pending_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ConstBuffers buffers;
      buffers.items[buffers.count++] = asio::buffer(kContinue.data(), kContinue.size());
      if (auto ec = co_await detail::write_all(stream_, buffers)) {
        failure_ = os_error_text(ec);
        co_return std::unexpected(failure_);
      }
    }
    std::vector<std::uint8_t> data(kChunk);
    auto [ec, n] = co_await reader_.read_body(stream_, asio::buffer(data));
    if (ec) {
      failure_ = fmt::format("request body failed after {} bytes: {}", reader_.body_received(),
                             detail::parse_error_text(ec));
      co_return std::unexpected(failure_);
    }
    if (n == 0) co_return std::nullopt;
    // The buffer was sized for a full chunk; cut to the bytes that arrived before it is handed on.
    data.resize(n);
    co_return Bytes::from_vector(std::move(data));
  }

  // The client was told to wait and never asked to send: its body may never come.
  bool body_withheld() const { return continue_pending_ && !reader_.done(); }

 private:
  detail::AnyStream& stream_;
  detail::Http1Reader& reader_;
  bool continue_pending_;
  std::string failure_;
};

// Writes response body bytes, carrying out the body-offset faults.
struct BodyWriter {
  // Both references are borrowed, so the stream and the response holding the fault must outlive
  // the writer.
  detail::AnyStream& stream;
  const Fault& fault;
  std::uint64_t sent = 0;
  bool fault_done = false;
  bool was_reset = false;

  // Cuts the data so that a write ends exactly at the fault's offset. With after_bytes 10 and two
  // pieces of 8, the first goes whole, the second is cut to 2, and the fault strikes with sent at
  // 10. Chunk framing is written elsewhere and does not count.
  asio::awaitable<error_code> write(std::string_view data) {
    while (!data.empty()) {
      std::size_t take = data.size();
      const bool at_fault = !fault_done && (fault.kind == Fault::Kind::ResetAfterBodyBytes ||
                                            fault.kind == Fault::Kind::StallAfterBodyBytes);
      if (at_fault && sent + take > fault.after_bytes) {
        // Cannot wrap below zero: until the fault is done, sent stays at or below after_bytes.
        take = static_cast<std::size_t>(fault.after_bytes - sent);
      }
      if (take != 0) {
        ConstBuffers buffers;
        buffers.items[buffers.count++] = asio::buffer(data.data(), take);
        if (auto ec = co_await detail::write_all(stream, buffers)) co_return ec;
        sent += take;
        data.remove_prefix(take);
      }
      if (at_fault && sent == fault.after_bytes) {
        // Set before the stall, so the loop then sends the remaining data without stopping here
        // again.
        fault_done = true;
        if (fault.kind == Fault::Kind::ResetAfterBodyBytes) {
          reset(stream.socket());
          was_reset = true;
          co_return asio::error::connection_reset;
        }
        asio::steady_timer timer(stream.get_executor(), fault.stall);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
      }
    }
    co_return error_code{};
  }
};

}  // namespace

// The state shared by the Server object, its accept loop, its connections and its posted tasks.
// They hold it by shared_ptr, so it outlives the Server object until the last of them is done.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  Handler handler;
  std::uint16_t port = 0;
  // Atomic because connections() reads it directly instead of going through the executor.
  std::atomic<std::uint64_t> accepted{0};
  std::function<void(tcp::socket)> hand_off;  // runs on the executor
  bool stopped = false;
  std::uint64_t next_id = 0;
  struct Live {
    asio::cancellation_signal signal;
    // Null until the connection's coroutine has started, and again once it is ending.
    tcp::socket* socket = nullptr;
  };
  std::map<std::uint64_t, Live> live;  // touched on the executor only

  explicit Impl(asio::any_io_executor ex) : executor(ex), acceptor(ex) {}

  void shutdown() {
    if (stopped) return;
    // Set before the acceptor closes, so the accept loop finds it when its pending accept fails.
    stopped = true;
    error_code ignored;
    acceptor.close(ignored);
    for (auto& [id, entry] : live) {
      if (entry.socket) entry.socket->close(ignored);
      // A coroutine that ends because of this has its entry erased by a posted task, so the map
      // does not change under this loop.
      entry.signal.emit(asio::cancellation_type::terminal);
    }
  }
};

namespace {

// The text is borrowed until the write ends. Callers await the call at once, which keeps a
// fmt::format temporary alive for that long; a stored awaitable would not.
asio::awaitable<void> write_text(detail::AnyStream& stream, const std::string& text,
                                 error_code& ec) {
  ConstBuffers buffers;
  buffers.items[buffers.count++] = asio::buffer(text);
  ec = co_await detail::write_all(stream, buffers);
}

// One answer; false when the connection must close afterwards.
asio::awaitable<bool> send_response(detail::AnyStream& stream, ServerResponse& response,
                                    bool head_request) {
  if (response.fault.kind == Fault::Kind::ResetBeforeStatus) {
    reset(stream.socket());
    co_return false;
  }
  if (response.fault.kind == Fault::Kind::StallBeforeStatus) {
    asio::steady_timer timer(stream.get_executor(), response.fault.stall);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  // A length or transfer encoding set by the handler is sent as given. It is noted here so that no
  // second framing header is added and the body is written to match.
  std::optional<std::uint64_t> declared;
  bool chunked = false;
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "content-length")) {
      std::uint64_t n = 0;
      std::from_chars(value.data(), value.data() + value.size(), n);
      declared = n;
    } else if (iequals(name, "transfer-encoding")) {
      chunked = true;
    }
  }
  const bool bodiless_status =
      response.status == 204 || response.status == 304 || response.status < 200;
  const bool no_body = head_request || bodiless_status;
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\n", response.status,
      response.reason.empty() ? reason_for(response.status) : std::string_view(response.reason));
  for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
  // An answer to HEAD announces the length a GET would have.
  if (!declared && !chunked && !bodiless_status && !(head_request && response.stream)) {
    // The size of a stream is not known ahead, so it is sent in chunks; a string body can state
    // its length.
    if (response.stream) {
      chunked = true;
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += fmt::format("Content-Length: {}\r\n", response.body.size());
    }
  }
  head += "\r\n";
  error_code ec;
  co_await write_text(stream, head, ec);
  if (ec) co_return false;
  // Returns before the response stream is pulled, so a HEAD request does not read the body it
  // leaves out.
  if (no_body) co_return response.fault.kind != Fault::Kind::CloseAfterResponse;

  BodyWriter writer{stream, response.fault};
  std::uint64_t total = 0;
  if (response.stream) {
    for (;;) {
      auto chunk = co_await response.stream->next();
      if (!chunk) co_return false;  // a failing body ends the answer short
      if (!*chunk) break;
      // An empty chunk would go out as size 0, which ends a chunked body early for the peer.
      if ((*chunk)->empty()) continue;
      // The view borrows from chunk, which stays alive for this turn of the loop.
      const auto view = (*chunk)->view();
      if (chunked) {
        // Chunk sizes are hexadecimal: 65536 bytes are announced as "10000".
        co_await write_text(stream, fmt::format("{:x}\r\n", view.size()), ec);
        if (!ec) ec = co_await writer.write(view);
        if (!ec) co_await write_text(stream, "\r\n", ec);
      } else {
        ec = co_await writer.write(view);
      }
      if (ec) co_return false;
      total += view.size();
    }
  } else {
    std::string_view rest = response.body;
    while (!rest.empty()) {
      const auto piece = rest.substr(0, kChunk);
      if (chunked) {
        co_await write_text(stream, fmt::format("{:x}\r\n", piece.size()), ec);
        if (!ec) ec = co_await writer.write(piece);
        if (!ec) co_await write_text(stream, "\r\n", ec);
      } else {
        ec = co_await writer.write(piece);
      }
      if (ec) co_return false;
      total += piece.size();
      rest.remove_prefix(piece.size());
    }
  }
  if (chunked) {
    // The zero-sized chunk marks the end of the body; without it the peer would go on waiting for
    // more.
    co_await write_text(stream, "0\r\n\r\n", ec);
    if (ec) co_return false;
  }
  // With 10 bytes declared and 7 sent the peer still waits for 3, and with too many it would take
  // the surplus for the next answer. Closing the connection settles both.
  if (declared && *declared != total) co_return false;
  co_return response.fault.kind != Fault::Kind::CloseAfterResponse;
}

// Serves one connection from handshake to close, one request after another. The arguments are
// taken by value because the coroutine runs on after its caller has returned.
asio::awaitable<void> serve_connection(std::shared_ptr<Server::Impl> impl, std::uint64_t id,
                                       std::unique_ptr<detail::AnyStream> stream) {
  // Shutdown closes this socket while the connection lives, and not after.
  struct SocketEntry {
    Server::Impl& impl;
    std::uint64_t id;
    // Locals are destroyed before the stream parameter, so the pointer is cleared while the socket
    // still exists. The entry itself stays for SessionDone to remove.
    ~SocketEntry() {
      if (auto it = impl.live.find(id); it != impl.live.end()) it->second.socket = nullptr;
    }
  } entry{*impl, id};
  if (auto it = impl->live.find(id); it != impl->live.end()) it->second.socket = &stream->socket();

  error_code ec;
  // Read up front for the log line, because a closed socket can no longer name its peer.
  const auto peer = stream->socket().remote_endpoint(ec);
  if (auto hs = co_await stream->server_handshake(); !hs) {
    platform::log::debug(kLogTarget, "TLS handshake with {} failed: {}", endpoint_text(peer),
                         hs.error().message);
    co_return;
  }
  detail::Http1Reader reader(detail::Http1Reader::Side::Server);
  for (;;) {
    reader.start(false);
    if (auto read_ec = co_await reader.read_header(*stream)) co_return;
    auto& head = reader.head();
    // Looked up before the headers are moved into the request below.
    const auto expect = find_header(head.headers, "expect");
    RequestBody body(*stream, reader, expect && iequals(*expect, "100-continue"));
    ServerRequest request{head.method, head.target, head.version, std::move(head.headers),
                          peer,        &body};
    // The request points at body, a local of this turn, so the handler must be finished with it
    // when its response is returned.
    ServerResponse response = co_await impl->handler(request);
    const bool keep = co_await send_response(*stream, response, request.method == "HEAD");
    // A withheld body ends the connection too: draining it through next() would send "100
    // Continue" after the final answer.
    if (!keep || !head.keep_alive || body.body_withheld()) break;
    // Whatever the handler left of the request body is read and dropped.
    for (;;) {
      // Bytes left unread would be taken for the start of the next request's header.
      auto chunk = co_await body.next();
      if (!chunk) co_return;
      if (!*chunk) break;
    }
  }
  stream->close();
}

// Forgets a finished connection once its coroutine is wholly done, since the
// entry holds the signal its cancellation slot belongs to.
struct SessionDone {
  std::shared_ptr<Server::Impl> impl;
  std::uint64_t id;
  struct Forget {
    std::shared_ptr<Server::Impl> impl;
    std::uint64_t id;
    void operator()() const { impl->live.erase(id); }
  };
  // The exception is dropped, so a handler that throws ends its own connection and leaves the
  // server running.
  void operator()(std::exception_ptr) const { asio::post(impl->executor, Forget{impl, id}); }
};

// Runs on the server's executor, with a socket bound to it.
void serve_accepted(const std::shared_ptr<Server::Impl>& impl, tcp::socket socket) {
  if (impl->stopped) return;  // the socket closes here
  impl->accepted.fetch_add(1, std::memory_order_relaxed);
  error_code ignored;
  // Heads, chunk sizes and data go out in separate small writes, which Nagle's algorithm could
  // otherwise hold back.
  socket.set_option(tcp::no_delay(true), ignored);
  auto stream = impl->tls ? detail::make_tls_stream(std::move(socket), impl->tls)
                          : detail::make_tcp_stream(std::move(socket));
  const auto id = impl->next_id++;
  // The entry is made before the coroutine is spawned, since the cancellation slot belongs to its
  // signal. A map node stays in place while others come and go, so the slot remains valid until
  // Forget erases it.
  auto& entry = impl->live[id];
  asio::co_spawn(impl->executor, serve_connection(impl, id, std::move(stream)),
                 asio::bind_cancellation_slot(entry.signal.slot(), SessionDone{impl, id}));
}

// Accepts until the acceptor is closed. Holding impl by value keeps the acceptor alive while an
// accept is pending, even if the Server object has gone.
asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Closing the acceptor in shutdown ends the pending accept with operation_aborted.
      if (impl->stopped || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // A connection handed off is neither counted nor tracked here; that falls to the server that
    // adopts it.
    if (impl->hand_off)
      impl->hand_off(std::move(socket));
    else
      serve_accepted(impl, std::move(socket));
  }
}

// Moves a connection onto the adopting server's executor: the descriptor is
// released from the accepting one and assigned to a socket of the adopter, so
// each socket is only ever touched by the thread that serves it.
struct AdoptTask {
  std::shared_ptr<Server::Impl> impl;
  tcp protocol;
  int descriptor;

  AdoptTask(std::shared_ptr<Server::Impl> i, tcp p, int d)
      : impl(std::move(i)), protocol(p), descriptor(d) {}
  // Leaves -1 in the source, so that of all the objects the task moves through, just one closes
  // the descriptor. Copying is deleted for the same reason: two owners would close it twice, and
  // the number might by then belong to another file.
  AdoptTask(AdoptTask&& other) noexcept
      : impl(std::move(other.impl)),
        protocol(other.protocol),
        descriptor(std::exchange(other.descriptor, -1)) {}
  AdoptTask(const AdoptTask&) = delete;
  AdoptTask& operator=(const AdoptTask&) = delete;
  AdoptTask& operator=(AdoptTask&&) = delete;
  // A task dropped unrun (its io_context stopped) still closes the connection.
  ~AdoptTask() {
    if (descriptor >= 0) ::close(descriptor);
  }

  void operator()() {
    tcp::socket socket(impl->executor);
    error_code ec;
    socket.assign(protocol, descriptor, ec);
    if (ec) return;  // the destructor closes the descriptor
    // Given up only after assign has succeeded, when the socket has become the owner; earlier, a
    // failed assign would leak the descriptor.
    descriptor = -1;
    serve_accepted(impl, std::move(socket));
  }
};

}  // namespace

// Builds the shared state and reports a bad TLS setup, address or listen attempt as an error
// before a coroutine is started. Each early return drops impl, which closes whatever was opened.
std::expected<std::unique_ptr<Server>, Error> Server::start(asio::any_io_executor executor,
                                                            ServerConfig config, Handler handler) {
  auto impl = std::make_shared<Impl>(executor);
  impl->handler = std::move(handler);
  if (config.tls) {
    auto ctx =
        detail::make_server_context(config.tls->cert_chain_pem, config.tls->key_pem,
                                    config.tls->client_ca_pem, config.tls->require_client_cert);
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    impl->tls = std::move(*ctx);
  }
  error_code ec;
  const auto address = asio::ip::make_address(config.address, ec);
  if (ec)
    return std::unexpected(
        Error{ErrorKind::InvalidRequest, "bad listen address " + config.address});
  const tcp::endpoint endpoint(address, config.port);
  // Without listen the acceptor stays closed, port() gives 0 and connections come through adopt().
  // The TLS setup and the address have been checked by then in either case.
  if (!config.listen) return std::make_unique<Server>(Key{}, std::move(impl));
  impl->hand_off = std::move(config.hand_off);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Must come before bind to have an effect; it lets a restarted server bind while old connections
  // on the port linger in TIME_WAIT. Each step runs only if ec is still clear, so the first
  // failure is the one reported.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(
        Error{ErrorKind::Io,
              fmt::format("cannot listen on {}: {}", endpoint_text(endpoint), os_error_text(ec))});
  }
  // Read back from the socket, because with config.port 0 the system chooses the port.
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(executor, accept_loop(impl), asio::detached);
  return std::make_unique<Server>(Key{}, std::move(impl));
}

// Does not wait: the shutdown is posted, so connections may still be open when the destructor
// returns, and they close when the executor runs the task.
Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

std::uint64_t Server::connections() const {
  return impl_->accepted.load(std::memory_order_relaxed);
}

namespace {
// Owns a share of the state, so the posted shutdown still has something to work on after the
// Server object is destroyed.
struct StopTask {
  std::shared_ptr<Server::Impl> impl;
  void operator()() const { impl->shutdown(); }
};
}  // namespace

// May be called again, as the destructor does after an explicit stop; the second shutdown finds
// the stopped flag and returns.
void Server::stop() { asio::post(impl_->executor, StopTask{impl_}); }

void Server::adopt(tcp::socket socket) {
  error_code ec;
  // Asked for while the socket is still open, since assigning the descriptor later needs to know
  // whether it is IPv4 or IPv6.
  const auto local = socket.local_endpoint(ec);
  if (ec) return;  // the socket closes here
  // Detaches the descriptor from the accepting context without closing it. From here on AdoptTask
  // is responsible for it, whether the task runs or is dropped.
  const int descriptor = socket.release(ec);
  if (ec) return;
  const tcp protocol = local.protocol();
  asio::post(impl_->executor, AdoptTask{impl_, protocol, descriptor});
}

}  // namespace platform::http
