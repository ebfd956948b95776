// Also the one translation unit that compiles Beast's implementation.
// With sanitizers, g++ 12 takes Beast's empty boost::optional returns for
// uninitialised reads.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/src.hpp>

#include "platform/http/http1_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <limits>

namespace platform::http::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadReserve = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 256 * 1024;

template <class Parser>
void configure(Parser& parser) {
  parser.header_limit(kHeaderLimit);
  // Bodies are streamed to their reader, so any length is fine here.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

struct Http1Reader::Impl {
  Side side;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> response;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> request;
  MessageHead head;
  std::uint64_t received = 0;
  // A response body of announced length is read straight from the socket into
  // the caller's buffer, past the parser (which would copy every byte once more).
  std::optional<std::uint64_t> direct_left;
  // The socket's receive low-water mark as the direct body path last set it.
  int low_water = 1;

  bool is_done() const {
    if (direct_left) return *direct_left == 0;
    return response ? response->is_done() : request && request->is_done();
  }
};

Http1Reader::Http1Reader(Side side) : impl_(std::make_unique<Impl>()) {
  impl_->side = side;
  impl_->buffer.reserve(kReadReserve);
}

Http1Reader::~Http1Reader() = default;

void Http1Reader::start(bool no_body) {
  impl_->head = {};
  impl_->received = 0;
  impl_->direct_left.reset();
  impl_->response.reset();
  impl_->request.reset();
  if (impl_->side == Side::Client) {
    impl_->response.emplace();
    configure(*impl_->response);
    if (no_body) impl_->response->skip(true);
  } else {
    impl_->request.emplace();
    configure(*impl_->request);
  }
}

asio::awaitable<error_code> Http1Reader::read_header(AnyStream& stream) {
  auto& head = impl_->head;
  if (impl_->response) {
    auto& parser = *impl_->response;
    auto [ec, n] = co_await bhttp::async_read_header(stream, impl_->buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    const auto& msg = parser.get();
    head.status = msg.result_int();
    head.reason = std::string(msg.reason());
    head.version = msg.version();
    for (const auto& field : msg) {
      head.headers.emplace_back(to_lower(field.name_string()), std::string(field.value()));
    }
    if (auto len = parser.content_length()) head.content_length = *len;
    head.chunked = parser.chunked();
    head.keep_alive = parser.keep_alive();
    if (!parser.is_done() && head.content_length && !head.chunked)
      impl_->direct_left = *head.content_length;
  } else {
    auto& parser = *impl_->request;
    auto [ec, n] = co_await bhttp::async_read_header(stream, impl_->buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    const auto& msg = parser.get();
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.version = msg.version();
    for (const auto& field : msg) {
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto len = parser.content_length()) head.content_length = *len;
    head.chunked = parser.chunked();
    head.keep_alive = parser.keep_alive();
  }
  co_return error_code{};
}

MessageHead& Http1Reader::head() { return impl_->head; }

bool Http1Reader::done() const { return impl_->is_done(); }

std::uint64_t Http1Reader::body_received() const { return impl_->received; }

bool Http1Reader::has_buffered_bytes() const { return impl_->buffer.size() != 0; }

namespace {

template <class Parser>
asio::awaitable<std::pair<error_code, std::size_t>> read_body_with(AnyStream& stream,
                                                                   beast::flat_buffer& buffer,
                                                                   Parser& parser,
                                                                   asio::mutable_buffer out) {
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser,
                                                   asio::as_tuple(asio::use_awaitable));
    const std::size_t got = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return std::pair{ec, got};
    if (got != 0) co_return std::pair{error_code{}, got};
  }
  co_return std::pair{error_code{}, std::size_t{0}};
}

// Wakes for a plain socket only once `bytes` are queued (1: any byte). A reader
// that wants a whole buffer then takes it in one read after one wake, where it
// would otherwise wake for every segment the peer's kernel hands over.
void set_receive_low_water(AnyStream& stream, int& current, int bytes) {
  if (bytes == current || stream.is_tls()) return;
  error_code ignored;
  stream.socket().set_option(asio::socket_base::receive_low_watermark(bytes), ignored);
  current = bytes;
}

// The bytes that came with the header first, then the socket itself. The
// first piece of a body is whatever comes first, so that a reader waiting for
// a few bytes gets them at once; every later one fills `out` (up to what the
// body still has). A wait asks to be woken once the rest of this piece and a
// whole further piece are queued: the next read then finds its bytes at once
// instead of sleeping again, so a streamed body costs one wake per two pieces.
// The low-water mark never asks for more than the body still sends, and is
// back at 1 once the body is complete, before the connection can read its
// next answer. A failure comes with the count of the bytes read before it,
// which the caller then drops.
asio::awaitable<std::pair<error_code, std::size_t>> read_direct(AnyStream& stream,
                                                                beast::flat_buffer& buffer,
                                                                std::uint64_t& left,
                                                                int& low_water, bool first,
                                                                asio::mutable_buffer out) {
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));
  std::size_t got = 0;
  error_code failure;
  if (room != 0 && buffer.size() != 0) {
    got = asio::buffer_copy(asio::buffer(out.data(), room), buffer.data());
    buffer.consume(got);
  }
  while (got < room && !(first && got != 0)) {
    const std::uint64_t wake = std::min<std::uint64_t>(left - got, room - got + out.size());
    const auto wanted = std::min<std::uint64_t>(wake, std::numeric_limits<int>::max());
    set_receive_low_water(stream, low_water, first ? 1 : static_cast<int>(wanted));
    auto [read_ec, n] = co_await stream.async_read_some(
        asio::buffer(static_cast<std::uint8_t*>(out.data()) + got, room - got),
        asio::as_tuple(asio::use_awaitable));
    got += n;
    if (read_ec) {
      failure = read_ec == asio::error::eof ? error_code(bhttp::error::partial_message) : read_ec;
      break;
    }
  }
  left -= got;
  if (left == 0) set_receive_low_water(stream, low_water, 1);
  co_return std::pair{failure, got};
}

}  // namespace

asio::awaitable<std::pair<error_code, std::size_t>> Http1Reader::read_body(
    AnyStream& stream, asio::mutable_buffer buffer) {
  std::pair<error_code, std::size_t> result;
  if (impl_->direct_left) {
    result = co_await read_direct(stream, impl_->buffer, *impl_->direct_left, impl_->low_water,
                                  impl_->received == 0, buffer);
  } else if (impl_->response) {
    result = co_await read_body_with(stream, impl_->buffer, *impl_->response, buffer);
  } else {
    result = co_await read_body_with(stream, impl_->buffer, *impl_->request, buffer);
  }
  impl_->received += result.second;
  co_return result;
}

std::string parse_error_text(const error_code& ec) {
  if (ec == bhttp::error::partial_message) return "the connection closed inside a message";
  if (ec == bhttp::error::end_of_stream) return "the connection closed before a message";
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    return "malformed HTTP message: " + ec.message();
  }
  return os_error_text(ec);
}

}  // namespace platform::http::detail
