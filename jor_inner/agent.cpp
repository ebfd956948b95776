/*
 * Fetches a token from an agent over a Unix socket with a single gRPC call, made from nghttp2 and
 * a small protobuf reader. agent_token holds a mutex while it serves the cache or runs
 * fetch_jwt_svid against a time limit. fetch_jwt_svid carries bytes between socket and session,
 * while the nghttp2 callbacks record what arrives in one Exchange. Once the stream closes,
 * answer_of turns that record into a message or an error, and decode_response reads the message.
 */
#include "jor_inner/agent.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "platform/async/time.h"
#include "platform/text/utf8.h"
#include "platform/url/percent.h"

namespace jor_inner::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr int kInternal = 13;
constexpr int kUnavailable = 14;
constexpr int kUnknown = 2;
// The answer size that a gRPC client accepts by default.
constexpr std::size_t kMaxResponseBytes = 4 * 1024 * 1024;

// --- protobuf wire format, the few pieces the two messages need

bool read_varint(std::string_view& in, std::uint64_t& out) {
  out = 0;
  // Seven bits come from each byte, lowest group first: the bytes ac 02 give 0x2c + (2 << 7) =
  // 300. Ten bytes are the limit; if the tenth still has its top bit set, the number is refused.
  // The bytes read are taken off `in` even on failure.
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Calls `field(number, wire_type, bytes)` for every length-delimited field and
// skips the others; false when the message does not decode.
template <class F>
bool for_each_field(std::string_view in, F&& field) {
  while (!in.empty()) {
    std::uint64_t tag = 0;
    if (!read_varint(in, tag)) return false;
    // The low three bits are the wire type and the rest the field number: tag 0x0a is field 1 with
    // type 2.
    const auto number = tag >> 3;
    const auto wire_type = tag & 7;
    if (number == 0) return false;
    std::uint64_t value = 0;
    switch (wire_type) {
      case 0:
        if (!read_varint(in, value)) return false;
        break;
      case 1:
        if (in.size() < 8) return false;
        in.remove_prefix(8);
        break;
      case 5:
        if (in.size() < 4) return false;
        in.remove_prefix(4);
        break;
      case 2: {
        // The length comes from the peer, so it is held against the bytes left before it is used
        // to cut. `field` gets a view into the input, and its false ends the whole walk.
        if (!read_varint(in, value) || value > in.size()) return false;
        if (!field(number, in.substr(0, value))) return false;
        in.remove_prefix(value);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Bytes that are not UTF-8 make the whole message fail to decode and leave `out` as it was. A
// field that appears twice keeps its last value.
bool read_string(std::string_view bytes, std::string& out) {
  if (!platform::text::is_valid_utf8(bytes)) return false;
  out.assign(bytes);
  return true;
}

// --- one HTTP/2 exchange

struct Exchange {
  std::string request_body;
  std::size_t request_sent = 0;
  // Stays negative until the request is submitted; the callbacks use it to ignore other streams.
  std::int32_t stream_id = -1;
  // Divides the failures: before the peer's SETTINGS a broken exchange counts as a failed
  // connection, afterwards as a failed request.
  bool got_settings = false;
  bool closed = false;
  std::uint32_t close_error = 0;
  std::string http_status;
  // Optional, because an answer that ends without the status is a different error from one with a
  // bad status.
  std::optional<std::string> grpc_status;
  std::string grpc_message;
  std::string data;
  bool too_large = false;
};

// nghttp2 calls this for leading headers and trailers alike, so grpc-status is found in either
// place; a later value replaces an earlier one.
int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  if (frame->hd.stream_id != ex.stream_id) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") ex.http_status = v;
  if (n == "grpc-status") ex.grpc_status = std::string(v);
  if (n == "grpc-message") ex.grpc_message = platform::url::percent_decode(v);
  return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
            std::size_t len, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  if (stream_id != ex.stream_id) return 0;
  // The 5 extra bytes are the frame prefix before the message. A chunk beyond the limit is dropped
  // and only noted, and returning 0 lets the stream run to its close, where answer_of reports it.
  if (ex.data.size() + len > kMaxResponseBytes + 5) {
    ex.too_large = true;
    return 0;
  }
  ex.data.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_SETTINGS) static_cast<Exchange*>(user)->got_settings = true;
  return 0;
}

// Setting `closed` is what ends the loop in fetch_jwt_svid.
int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  if (stream_id == ex.stream_id) {
    ex.closed = true;
    ex.close_error = error_code;
  }
  return 0;
}

ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = std::min(length, ex.request_body.size() - ex.request_sent);
  std::copy_n(ex.request_body.data() + ex.request_sent, n, buf);
  ex.request_sent += n;
  // The end flag goes out with the last bytes. Without it nghttp2 would keep the sending side of
  // the stream open, and the agent would not see the request end.
  if (ex.request_sent == ex.request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

// Holds pointers, not copies, so the texts must live until the request is submitted. The casts are
// there because nghttp2's struct has non-const pointers, though it does not write through them.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

JorError connection_failed() { return JorError::agent_connection("transport error"); }

JorError request_failed(int code, std::string message) {
  return JorError::from_status(GrpcStatus{code, std::move(message)});
}

// The status of a finished exchange, or the answer message.
JorResult<std::string> answer_of(const Exchange& ex) {
  // Tested first, since `data` is incomplete once a chunk was dropped and the later checks would
  // misjudge it.
  if (ex.too_large) return std::unexpected(request_failed(8, "message too large"));
  if (ex.http_status != "200") {
    return std::unexpected(
        request_failed(kUnknown, "grpc: received unexpected HTTP status " + ex.http_status));
  }
  if (!ex.grpc_status) {
    return std::unexpected(request_failed(kInternal, "missing grpc-status in the answer"));
  }
  if (*ex.grpc_status != "0") {
    // from_chars leaves the value alone when it finds no number, so a status such as "abc" stays
    // kUnknown, while "7" becomes 7.
    int code = kUnknown;
    std::from_chars(ex.grpc_status->data(), ex.grpc_status->data() + ex.grpc_status->size(), code);
    return std::unexpected(request_failed(code, ex.grpc_message));
  }
  if (ex.data.empty()) return std::unexpected(request_failed(kInternal, "Missing response message."));
  if (ex.data.size() < 5) return std::unexpected(request_failed(kInternal, "truncated message frame"));
  if (ex.data[0] != 0) {
    return std::unexpected(request_failed(kInternal, "compressed message without an encoding"));
  }
  // The prefix is one flag byte and a big-endian length: 00 00 00 01 02 gives 258. The step
  // through unsigned char matters where char is signed, as a byte of 0x80 or more would otherwise
  // set all the higher bits.
  const std::uint32_t length = (static_cast<std::uint32_t>(static_cast<unsigned char>(ex.data[1])) << 24) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(ex.data[2])) << 16) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(ex.data[3])) << 8) |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(ex.data[4]));
  // The size is at least 5 here, so the subtraction cannot wrap.
  if (ex.data.size() - 5 < length) {
    return std::unexpected(request_failed(kInternal, "truncated message frame"));
  }
  // Further messages after the first are read and dropped.
  return ex.data.substr(5, length);
}

}  // namespace

std::string encode_request_frame() {
  const std::string message = std::string("\x0a\x03", 2) + "jor";
  std::string frame(5, '\0');
  // The message has 5 bytes (tag, length 3, "jor"), so the last length byte is enough and the
  // frame is 00 00 00 00 05 followed by them. A message of 256 bytes or more would need the other
  // length bytes too.
  frame[4] = static_cast<char>(message.size());
  return frame + message;
}

// Each field 1 of the outer message is one nested entry, and other field numbers are skipped. One
// bad entry fails the whole answer. An empty message decodes to an empty list, not nullopt, so the
// caller can tell "no entries" from "unreadable".
std::optional<std::vector<JwtSvid>> decode_response(std::string_view message) {
  std::vector<JwtSvid> svids;
  const bool ok = for_each_field(message, [&](std::uint64_t number, std::string_view bytes) {
    if (number != 1) return true;
    JwtSvid svid;
    const bool inner = for_each_field(bytes, [&](std::uint64_t n, std::string_view b) {
      switch (n) {
        case 1: return read_string(b, svid.spiffe_id);
        case 2: return read_string(b, svid.svid);
        case 3: return read_string(b, svid.hint);
        default: return true;
      }
    });
    if (!inner) return false;
    svids.push_back(std::move(svid));
    return true;
  });
  if (!ok) return std::nullopt;
  return svids;
}

asio::awaitable<JorResult<std::string>> fetch_jwt_svid(std::string socket_path) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  // sun_path needs room for a closing zero, so a path that fills it is already too long. Checked
  // here because the endpoint's constructor throws on such a path.
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return std::unexpected(connection_failed());
  }
  auto [connect_error] = co_await socket.async_connect(
      asio::local::stream_protocol::endpoint(socket_path), asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return std::unexpected(connection_failed());

  // The session keeps a pointer to this and hands it to the callbacks, so it is declared before
  // the session and destroyed after it.
  Exchange ex;
  ex.request_body = encode_request_frame();
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) co_return std::unexpected(connection_failed());
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), on_close);
  nghttp2_session* raw_session = nullptr;
  if (nghttp2_session_client_new(&raw_session, callbacks.get(), &ex) != 0) {
    co_return std::unexpected(connection_failed());
  }
  std::unique_ptr<nghttp2_session, SessionDeleter> session(raw_session);
  // An HTTP/2 client must open with a SETTINGS frame, even an empty one, so this comes before the
  // request.
  nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, nullptr, 0);
  const std::array<nghttp2_nv, 7> headers = {
      header(":method", "POST"),       header(":scheme", "http"),
      header(":path", kFetchJwtSvidPath), header(":authority", "[::]"),
      header("content-type", "application/grpc"), header("te", "trailers"),
      header("workload.spiffe.io", "true")};
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  // This only queues the request; nothing is sent until the loop below. The stream id is therefore
  // in place before a callback can compare with it.
  ex.stream_id = nghttp2_submit_request(session.get(), nullptr, headers.data(), headers.size(),
                                        &provider, nullptr);
  if (ex.stream_id < 0) co_return std::unexpected(connection_failed());

  std::array<char, 16 * 1024> buffer{};
  // All pending output is written before each read, because the agent may be waiting for it. Input
  // in turn creates output, such as the acknowledgement of SETTINGS, which goes out on the next
  // round.
  while (!ex.closed) {
    while (nghttp2_session_want_write(session.get()) != 0) {
      const std::uint8_t* out = nullptr;
      // `out` points into the session and is valid only until the next send call, so the write
      // below is awaited before asking for more.
      const ssize_t n = nghttp2_session_mem_send(session.get(), &out);
      if (n < 0) co_return std::unexpected(request_failed(kInternal, nghttp2_strerror(static_cast<int>(n))));
      if (n == 0) break;
      auto [write_error, written] = co_await asio::async_write(
          socket, asio::buffer(out, static_cast<std::size_t>(n)), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (write_error) {
        if (!ex.got_settings) co_return std::unexpected(connection_failed());
        co_return std::unexpected(request_failed(kUnavailable, "error writing to the agent: " + write_error.message()));
      }
    }
    // Sending can close the stream too; a read would then wait for bytes that need not come.
    if (ex.closed) break;
    auto [read_error, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // The agent closing the socket also arrives here, as an end-of-file error, so a stream cut off
    // before its close is a failure.
    if (read_error) {
      if (!ex.got_settings) co_return std::unexpected(connection_failed());
      co_return std::unexpected(request_failed(kUnavailable, "error reading from the agent: " + read_error.message()));
    }
    const ssize_t consumed = nghttp2_session_mem_recv(
        session.get(), reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
    if (consumed < 0) {
      if (!ex.got_settings) co_return std::unexpected(connection_failed());
      co_return std::unexpected(request_failed(kInternal, nghttp2_strerror(static_cast<int>(consumed))));
    }
  }
  // A stream reset after grpc-status arrived is judged by that status; only without one does the
  // HTTP/2 error code become the answer.
  if (ex.close_error != NGHTTP2_NO_ERROR && !ex.grpc_status) {
    co_return std::unexpected(request_failed(
        kInternal, std::string("h2 protocol error: ") + nghttp2_http2_strerror(ex.close_error)));
  }
  auto message = answer_of(ex);
  if (!message) co_return std::unexpected(std::move(message.error()));
  auto svids = decode_response(*message);
  if (!svids) {
    co_return std::unexpected(request_failed(kInternal, "failed to decode Protobuf message"));
  }
  if (svids->empty()) co_return std::unexpected(JorError::invalid_jwt_svid());
  // Only the first entry's token is used, whatever else the agent returned.
  co_return std::move(svids->front().svid);
}

// The mutex stays held during the fetch, so callers that arrive meanwhile wait and then find the
// new token in the cache instead of each asking the agent. `mutex` and `cache` are references and
// must outlive the coroutine.
asio::awaitable<JorResult<std::string>> agent_token(std::string socket_path,
                                                    platform::async::AsyncMutex& mutex,
                                                    CachedJorToken& cache,
                                                    std::chrono::milliseconds limit) {
  auto guard = co_await mutex.lock();
  if (!guard) co_return std::unexpected(JorError::agent_timeout());
  // Read under the lock, since another caller may have refreshed the token during the wait. The
  // steady clock keeps the refresh time free of changes to the wall clock.
  if (cache.token && std::chrono::steady_clock::now() < cache.refresh_at) co_return *cache.token;
  // The side that finishes first cancels the other, and the index tells which: 1 is the sleep, so
  // the fetch ran out of time. The limit covers the fetch alone, not the wait for the mutex.
  auto raced = co_await (fetch_jwt_svid(std::move(socket_path)) || platform::async::sleep(limit));
  if (raced.index() == 1) co_return cached_token(cache, JorError::agent_timeout());
  auto fetched = std::get<0>(std::move(raced));
  // Timeout, failed fetch and failed store all go through cached_token, which gets the cache
  // together with the error.
  if (!fetched) co_return cached_token(cache, std::move(fetched.error()));
  auto stored = cache_token(std::move(*fetched), cache);
  if (!stored) co_return cached_token(cache, std::move(stored.error()));
  co_return std::move(*stored);
}

}  // namespace jor_inner::agent
