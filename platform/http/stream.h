// One type-erased byte stream (plain TCP or TLS over TCP) so that Beast's
// parsers are instantiated once, for this type only. Internal to platform/http.
#pragma once

#include "platform/http/error.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace platform::http::detail {

// Up to 16 buffers of a gather write; a write_some may send fewer than given.
struct ConstBuffers {
  using value_type = boost::asio::const_buffer;
  using const_iterator = const boost::asio::const_buffer*;
  std::array<boost::asio::const_buffer, 16> items;
  std::size_t count = 0;
  const boost::asio::const_buffer* begin() const { return items.data(); }
  const boost::asio::const_buffer* end() const { return items.data() + count; }
};

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  virtual ~AnyStream() = default;

  virtual executor_type get_executor() = 0;
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  virtual bool is_tls() const = 0;
  // TLS handshakes; no-ops on plain streams. `host` is the SNI name and the
  // name the server certificate must carry (an IP literal is checked as an IP).
  virtual boost::asio::awaitable<std::expected<void, Error>> client_handshake(
      const std::string& host, bool verify) = 0;
  virtual boost::asio::awaitable<std::expected<void, Error>> server_handshake() = 0;

  // Closes the socket at once; pending operations complete with an error.
  void close() {
    boost::system::error_code ignored;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        ReadInit{this}, token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers gathered;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && gathered.count < gathered.items.size();
         ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) gathered.items[gathered.count++] = b;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        WriteInit{this}, token, gathered);
  }

 protected:
  virtual void do_read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void do_write_some(ConstBuffers buffers, IoHandler handler) = 0;

 private:
  struct ReadInit {
    AnyStream* self;
    template <class Handler>
    void operator()(Handler&& handler, boost::asio::mutable_buffer buffer) const {
      self->do_read_some(buffer, IoHandler(std::forward<Handler>(handler)));
    }
  };
  struct WriteInit {
    AnyStream* self;
    template <class Handler>
    void operator()(Handler&& handler, ConstBuffers buffers) const {
      self->do_write_some(buffers, IoHandler(std::forward<Handler>(handler)));
    }
  };
};

std::unique_ptr<AnyStream> make_tcp_stream(boost::asio::ip::tcp::socket socket);
// The handshake (client or server side) is left to the caller.
std::unique_ptr<AnyStream> make_tls_stream(boost::asio::ip::tcp::socket socket,
                                           std::shared_ptr<boost::asio::ssl::context> context);

// Writes every buffer, or fails.
boost::asio::awaitable<boost::system::error_code> write_all(AnyStream& stream,
                                                            ConstBuffers buffers);
// The same, offering the socket all that is left in each call instead of
// asio's 64 KiB pieces: a request body of large buffers then costs a few
// system calls and wake-ups per buffer rather than one per 64 KiB.
boost::asio::awaitable<boost::system::error_code> write_all_unsplit(AnyStream& stream,
                                                                    ConstBuffers buffers);

}  // namespace platform::http::detail
