/*
 * Provides the two concrete byte streams, one passing straight to a TCP socket and one running the
 * same calls through OpenSSL, and the factories that hide them behind AnyStream. Reads and writes
 * enter through the base class templates, which erase the completion handler and land in
 * do_read_some or do_write_some here. A TLS stream needs its client or server handshake finished
 * before it carries application data. On plain TCP either handshake succeeds at once, so a caller
 * can run the same sequence for both kinds.
 */
#include "platform/http/stream.h"

#include "platform/http/tls_context.h"

#include <fmt/format.h>
#include <limits>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace platform::http::detail {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

class TcpStream final : public AnyStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() override { return socket_.get_executor(); }
  asio::ip::tcp::socket& socket() override { return socket_; }
  bool is_tls() const override { return false; }
  asio::awaitable<std::expected<void, Error>> client_handshake(const std::string&, bool) override {
    co_return std::expected<void, Error>{};
  }
  asio::awaitable<std::expected<void, Error>> server_handshake() override {
    co_return std::expected<void, Error>{};
  }

 protected:
  void do_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void do_write_some(ConstBuffers buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }

 private:
  asio::ip::tcp::socket socket_;
};

class TlsStream final : public AnyStream {
 public:
  TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
      : context_(std::move(context)), stream_(std::move(socket), *context_) {}
  executor_type get_executor() override { return stream_.get_executor(); }
  // This is the raw socket under the TLS layer, so AnyStream::close() ends the TCP connection
  // without sending a TLS close_notify.
  asio::ip::tcp::socket& socket() override { return stream_.next_layer(); }
  bool is_tls() const override { return true; }

  asio::awaitable<std::expected<void, Error>> client_handshake(const std::string& host,
                                                               bool verify) override {
    SSL* ssl = stream_.native_handle();
    error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    const bool is_ip = !ec;
    // SNI carries DNS names only, so an IP literal is left out of the ClientHello.
    if (!is_ip) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // With this flag "*.example.com" can still match, but "w*.example.com" cannot. The name has
      // to be set before the handshake, because OpenSSL checks it while verifying the chain.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str())
                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      // Going on after a failed set would run the handshake with no name to compare the
      // certificate against.
      if (ok != 1) {
        co_return std::unexpected(
            Error{ErrorKind::Tls, fmt::format("cannot verify host name {:?}", host)});
      }
    }
    auto [hs_ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client,
                                                    asio::as_tuple(asio::use_awaitable));
    if (hs_ec) co_return std::unexpected(handshake_error(hs_ec));
    co_return std::expected<void, Error>{};
  }

  asio::awaitable<std::expected<void, Error>> server_handshake() override {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(handshake_error(ec));
    co_return std::expected<void, Error>{};
  }

 protected:
  void do_read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void do_write_some(ConstBuffers buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }

 private:
  // The verify result is looked at first because it names the certificate problem, which the
  // handshake's own error code does not. Otherwise Cancelled is kept so callers can tell it apart,
  // and every other kind becomes Tls.
  Error handshake_error(const error_code& ec) {
    const long verify = SSL_get_verify_result(stream_.native_handle());
    if (verify != X509_V_OK) {
      return Error{ErrorKind::Tls, fmt::format("certificate verification failed: {}",
                                               X509_verify_cert_error_string(verify))};
    }
    const ErrorKind kind = kind_of(ec, ErrorKind::Tls);
    return Error{kind == ErrorKind::Cancelled ? kind : ErrorKind::Tls,
                 fmt::format("TLS handshake failed: {}", os_error_text(ec))};
  }

  // Must stay declared before stream_: members are built in this order, and the constructor
  // dereferences this pointer to build the stream.
  std::shared_ptr<asio::ssl::context> context_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

}  // namespace

std::unique_ptr<AnyStream> make_tcp_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

std::unique_ptr<AnyStream> make_tls_stream(asio::ip::tcp::socket socket,
                                           std::shared_ptr<asio::ssl::context> context) {
  return std::make_unique<TlsStream>(std::move(socket), std::move(context));
}

// Repeats async_write_some until the buffers are used up, since one call may take only part of
// them. The bytes they point to must outlive the await. On an error some bytes may already have
// gone out, and their count is dropped.
asio::awaitable<error_code> write_all(AnyStream& stream, ConstBuffers buffers) {
  auto [ec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> write_all_unsplit(AnyStream& stream, ConstBuffers buffers) {
  // Asio asks this before each write how many bytes the next one may offer: 0 ends the operation
  // after an error, and the maximum lifts the cap.
  const auto everything_left = [](const error_code& ec, std::size_t) -> std::size_t {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  };
  auto [ec, n] = co_await asio::async_write(stream, buffers, everything_left,
                                            asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace platform::http::detail
