// The client against real peers: nginx for TLS, client certificates, keep-alive
// and ranges; tinyproxy for CONNECT tunnels, forwarding and Basic credentials.
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http/testing_fetch.h"
#include "platform/http/testing_pki.h"
#include "platform/http/testing_process.h"
#include "platform/http/testing_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <utility>

namespace platform::http {
namespace {
namespace asio = boost::asio;
using testing::fetch_all;
using testing::Fetched;
using testing::run_coro;

// Every call builds the same bytes, so a test can compare a body with a fresh copy instead of
// reading the served file back. The size is 3145745 bytes: 3 MiB plus 17, so the end falls on no
// round boundary.
std::string file_content() {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // Keeps the low byte of the shifted product: i = 1 gives 7919 >> 3 = 989, stored as 0xDD. The
  // pattern repeats only every 2048 bytes, so a body shifted by less than that doesn't compare
  // equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  return data;
}

// Starts one nginx with three listeners and two tinyproxy processes, configured by files written
// into the directory of `pki`. Construction doesn't report failure by throwing here: it records a
// reason and the suite skips. Members are destroyed in reverse order, so the children go before
// `pki`, whose directory holds their configuration and logs; keep `pki` declared first.
struct Peers {
  testing::Pki pki;
  // Empty means every listener came up; otherwise the ports and children may be unset.
  std::string skip_reason;
  std::uint16_t plain = 0, tls = 0, mtls = 0, proxy = 0, auth_proxy = 0;
  testing::Child nginx, tinyproxy, auth_tinyproxy;

  Peers() {
    const auto nginx_bin = testing::find_program({"/usr/sbin/nginx", "/usr/bin/nginx"});
    const auto proxy_bin = testing::find_program({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
    if (nginx_bin.empty() || proxy_bin.empty()) {
      skip_reason = "nginx or tinyproxy is not installed (scripts/setup installs them)";
      return;
    }
    if (!pki.ok) {
      skip_reason = "the openssl command could not make test certificates";
      return;
    }
    const auto dir = pki.dir.path.string();
    std::filesystem::create_directories(pki.dir / "www");
    testing::write_file(pki.dir / "www" / "data.bin", file_content());
    // Ports are picked before any configuration is written, because the files and the test URLs
    // must carry the same numbers.
    plain = testing::free_port();
    tls = testing::free_port();
    mtls = testing::free_port();
    proxy = testing::free_port();
    auth_proxy = testing::free_port();
    // Doubled braces are literal ones for fmt; {0} is the directory and {1} to {3} are the plain,
    // TLS and client-certificate ports. Without daemon and master process, nginx stays the very
    // process that `Child` started. The temp paths keep its writes inside the test directory.
    // X-Conn carries nginx's connection number, by which a test can tell whether two responses
    // shared a connection.
    testing::write_file(pki.dir / "nginx.conf", fmt::format(R"(
daemon off;
master_process off;
worker_processes 1;
error_log {0}/nginx-error.log warn;
pid {0}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/t-body;
  proxy_temp_path {0}/t-proxy;
  fastcgi_temp_path {0}/t-fcgi;
  uwsgi_temp_path {0}/t-uwsgi;
  scgi_temp_path {0}/t-scgi;
  root {0}/www;
  ssl_certificate {0}/server.pem;
  ssl_certificate_key {0}/server.key;
  server {{ listen 127.0.0.1:{1}; add_header X-Conn $connection always; }}
  server {{ listen 127.0.0.1:{2} ssl; add_header X-Conn $connection always; }}
  server {{
    listen 127.0.0.1:{3} ssl;
    ssl_client_certificate {0}/ca.pem;
    ssl_verify_client on;
  }}
}}
)",
                                                            dir, plain, tls, mtls));
    // `extra` goes after the common settings, so both proxies differ only in port and credentials.
    const auto proxy_conf = [&](std::uint16_t port, const char* extra) {
      return fmt::format(
          "Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Error\n"
          "Allow 127.0.0.1\n{}",
          port, extra);
    };
    testing::write_file(pki.dir / "proxy.conf", proxy_conf(proxy, ""));
    testing::write_file(pki.dir / "auth-proxy.conf",
                        proxy_conf(auth_proxy, "BasicAuth kiv s3cret\n"));
    nginx = testing::Child({nginx_bin, "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out");
    // With -d tinyproxy stays in the foreground, so it too remains the process held by its
    // `Child`.
    tinyproxy = testing::Child({proxy_bin, "-d", "-c", dir + "/proxy.conf"}, dir + "/proxy.out");
    auth_tinyproxy =
        testing::Child({proxy_bin, "-d", "-c", dir + "/auth-proxy.conf"}, dir + "/auth-proxy.out");
    // nginx appears once for each of its listeners, since each port is waited for separately.
    const std::pair<std::uint16_t, testing::Child*> listeners[] = {{plain, &nginx},
                                                                   {tls, &nginx},
                                                                   {mtls, &nginx},
                                                                   {proxy, &tinyproxy},
                                                                   {auth_proxy, &auth_tinyproxy}};
    for (auto [port, child] : listeners) {
      if (!testing::wait_for_port(port, *child)) {
        // The loop goes on after a failure, so the reason kept is that of the last port that
        // failed.
        skip_reason = fmt::format("a peer did not start listening on port {}: {}", port,
                                  testing::read_file(pki.dir / "nginx-error.log"));
      }
    }
  }
};

// The peers are started once for the suite and shared by its tests; each test gets its own fixture
// object and so its own `context_`. Tests build their own clients, which keeps connections and
// settings from leaking between them.
class RealPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = std::make_unique<Peers>(); }
  static void TearDownTestSuite() { peers_.reset(); }
  // A skip in SetUp keeps the test body from running, so tests use the ports and certificates
  // without checking them.
  void SetUp() override {
    if (!peers_->skip_reason.empty()) GTEST_SKIP() << peers_->skip_reason;
  }

  // Adds the test CA that signed the server's certificate; a client without it must reject the TLS
  // listeners.
  TlsConfig trusted() const {
    return {.extra_roots = {*TrustedCertificate::from_pem(peers_->pki.pem("ca.pem"))}};
  }
  // Replaces any time-out in `config`, so a stuck peer ends a test with an error instead of
  // hanging it.
  std::shared_ptr<Client> client(ClientConfig config) {
    config.request_timeout = std::chrono::seconds(20);
    return *Client::create(std::move(config));
  }
  // Runs the whole exchange on `context_` before returning, so successive calls never overlap and
  // the second can pick up the connection the first has finished with.
  Fetched get(const std::shared_ptr<Client>& c, std::string url, Headers headers = {}) {
    return run_coro(context_,
                    fetch_all(c, Request{"GET", std::move(url), std::move(headers), nullptr}));
  }
  std::string https(std::uint16_t port, const char* host = "localhost") const {
    return fmt::format("https://{}:{}/data.bin", host, port);
  }

  static std::unique_ptr<Peers> peers_;
  asio::io_context context_;
};
std::unique_ptr<Peers> RealPeers::peers_;

TEST_F(RealPeers, TlsGetReusesItsConnection) {
  auto c = client({.tls = trusted()});
  auto first = get(c, https(peers_->tls));
  ASSERT_TRUE(first.response) << first.response.error().to_string();
  EXPECT_EQ(first.response->status, 200u);
  EXPECT_EQ(first.body, file_content());
  auto second = get(c, https(peers_->tls));
  ASSERT_TRUE(second.response) << second.response.error().to_string();
  // Equal numbers mean the same connection: nginx gives a new one its own number.
  EXPECT_EQ(first.response->header("x-conn"), second.response->header("x-conn"));
  // The certificate names 127.0.0.1 too, checked as an IP address.
  auto by_ip = get(c, https(peers_->tls, "127.0.0.1"));
  EXPECT_TRUE(by_ip.response) << by_ip.response.error().to_string();
}

TEST_F(RealPeers, RangeGets) {
  auto c = client({.tls = trusted()});
  const auto content = file_content();
  // `from` and `length` locate the expected slice. Both ends of a range count, so 10-19 is 10
  // bytes; -5 is the last 5, from offset 3145740; 3145700- runs to the end, 45 bytes.
  const struct {
    const char* range;
    std::size_t from, length;
  } cases[] = {{"bytes=10-19", 10, 10},
               {"bytes=-5", content.size() - 5, 5},
               {"bytes=3145700-", 3145700, content.size() - 3145700}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.range);
    auto got = get(c, https(peers_->tls), {{"Host", "localhost"}, {"Range", cs.range}});
    ASSERT_TRUE(got.response) << got.response.error().to_string();
    EXPECT_EQ(got.response->status, 206u);
    EXPECT_EQ(got.body, content.substr(cs.from, cs.length));
  }
}

TEST_F(RealPeers, CertificateChecks) {
  // Each case makes a new client, so no connection accepted under other settings can be reused.
  auto untrusted = get(client({}), https(peers_->tls));
  ASSERT_FALSE(untrusted.response);
  EXPECT_EQ(untrusted.response.error().kind, ErrorKind::Tls);
  EXPECT_NE(untrusted.response.error().message.find("unable to get local issuer certificate"),
            std::string::npos)
      << untrusted.response.error().message;

  // Resolves to loopback, but the certificate does not carry the name.
  auto wrong_name = get(client({.tls = trusted()}), https(peers_->tls, "other.localhost"));
  ASSERT_FALSE(wrong_name.response);
  EXPECT_EQ(wrong_name.response.error().kind, ErrorKind::Tls);
  EXPECT_NE(wrong_name.response.error().message.find("hostname mismatch"), std::string::npos)
      << wrong_name.response.error().message;

  // The URL is the one just refused, and the test CA isn't given either: turning verification off
  // has to lift both the chain and the name check.
  auto unchecked =
      get(client({.tls = {.verify_certificates = false}}), https(peers_->tls, "other.localhost"));
  EXPECT_TRUE(unchecked.response) << unchecked.response.error().to_string();
}

TEST_F(RealPeers, ClientCertificatesRequiredAndRefused) {
  auto with_identity = trusted();
  // The identity is read from one PEM text, so certificate and key are joined.
  with_identity.identity =
      *TlsIdentity::from_pem(peers_->pki.pem("client.pem") + peers_->pki.pem("client.key"));
  auto ok = get(client({.tls = with_identity}), https(peers_->mtls));
  ASSERT_TRUE(ok.response) << ok.response.error().to_string();
  EXPECT_EQ(ok.response->status, 200u);

  // nginx finishes the handshake without a client certificate and refuses over HTTP, so the result
  // is a response with status 400, not a Tls error.
  auto refused = get(client({.tls = trusted()}), https(peers_->mtls));
  ASSERT_TRUE(refused.response) << refused.response.error().to_string();
  EXPECT_EQ(refused.response->status, 400u);
}

TEST_F(RealPeers, ProxyTunnelsAndForwards) {
  // The URL's scheme decides the path through the one proxy: https goes through a CONNECT tunnel,
  // with TLS still checked against the target, while plain http is forwarded by the proxy itself.
  auto c = client({.tls = trusted(), .proxy = ProxyConfig{"127.0.0.1", peers_->proxy}});
  auto tunnelled = get(c, https(peers_->tls));
  ASSERT_TRUE(tunnelled.response) << tunnelled.response.error().to_string();
  EXPECT_EQ(tunnelled.body, file_content());
  auto forwarded = get(c, fmt::format("http://127.0.0.1:{}/data.bin", peers_->plain));
  ASSERT_TRUE(forwarded.response) << forwarded.response.error().to_string();
  EXPECT_EQ(forwarded.response->status, 200u);
  EXPECT_EQ(forwarded.body, file_content());
}

TEST_F(RealPeers, ProxyCredentials) {
  const auto plain_url = fmt::format("http://127.0.0.1:{}/data.bin", peers_->plain);
  auto good = client(
      {.tls = trusted(), .proxy = ProxyConfig{"127.0.0.1", peers_->auth_proxy, "kiv", "s3cret"}});
  auto tunnelled = get(good, https(peers_->tls));
  ASSERT_TRUE(tunnelled.response) << tunnelled.response.error().to_string();
  EXPECT_EQ(tunnelled.response->status, 200u);
  auto forwarded = get(good, plain_url);
  ASSERT_TRUE(forwarded.response) << forwarded.response.error().to_string();
  EXPECT_EQ(forwarded.response->status, 200u);

  // tinyproxy asks for credentials with 407 and refuses wrong ones with 401.
  const struct {
    const char* name;
    std::string password;
    unsigned status;
    // A format string: the tunnel's port fills {} where there is one, and fmt ignores the argument
    // where there isn't.
    const char* message;
  } cases[] = {
      {"none", "", 407, "the proxy requires authentication (407)"},
      {"wrong", "wrong", 401, "the proxy refused the tunnel to localhost:{} with status 401"}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A new client for each case keeps a tunnel or connection from an earlier one out of the
    // result.
    auto bad = client({.tls = trusted(),
                       .proxy = ProxyConfig{"127.0.0.1", peers_->auth_proxy, "kiv", cs.password}});
    auto refused_tunnel = get(bad, https(peers_->tls));
    ASSERT_FALSE(refused_tunnel.response);
    EXPECT_EQ(refused_tunnel.response.error().kind, ErrorKind::Proxy);
    EXPECT_EQ(refused_tunnel.response.error().message,
              fmt::format(fmt::runtime(cs.message), peers_->tls));
    // The same refusal shows differently here. A failed CONNECT never reaches the target, so it
    // becomes a Proxy error; a forwarded request gets the proxy's own answer as an ordinary
    // response, status included.
    auto refused_forward = get(bad, plain_url);
    ASSERT_TRUE(refused_forward.response) << refused_forward.response.error().to_string();
    EXPECT_EQ(refused_forward.response->status, cs.status);
  }
}

}  // namespace
}  // namespace platform::http
