// Test fixture: real peers on loopback in front of an in-process public-cloud
// emulator: nginx ending TLS (with and without client certificates) and
// tinyproxy for CONNECT tunnels and plain forwarding, plus clients built for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "emulator/emulator.h"
#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/client_config.h"
#include "orv_kiv_sdk/config.h"
#include "platform/async/runtime.h"
#include "platform/http/testing_pki.h"
#include "platform/http/testing_process.h"

namespace orv_kiv_sdk::asynchronous::testing_peers {

namespace http_testing = platform::http::testing;

inline constexpr std::string_view kAccessKey = "AK-PEERS";
inline constexpr std::string_view kSecretKey = "SK-PEERS";
inline constexpr std::string_view kBucket = "bkt";

// How a test wants its client.
struct ClientSettings {
  std::string endpoint;  // "https://localhost:<port>"
  bool custom_domain = false;
  bool extra_ca = true;   // trust the test CA
  bool identity = false;  // present the client certificate
  bool verify = true;
  std::int64_t proxy_port = -1;
  std::int64_t max_retry_count = 0;  // failures are what some tests look for
};

// The emulator always runs; nginx and tinyproxy run when installed. Ports are
// 0 for a peer that is absent. `failure` tells why an installed peer is not
// usable (a test fails on it rather than skipping).
class Peers {
 public:
  Peers() {
    nginx_bin_ = http_testing::find_program({"/usr/sbin/nginx", "/usr/bin/nginx"});
    tinyproxy_bin_ = http_testing::find_program({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
    emulator::EmulatorOptions options;
    options.service.keys[std::string(kAccessKey)] =
        emulator::AccessKey{std::string(kSecretKey), ""};
    options.buckets = {emulator::BucketSpec{std::string(kBucket)}};
    auto started = emulator::Emulator::start(std::move(options));
    if (!started) {
      failure = "the emulator did not start: " + started.error();
      return;
    }
    emulator_ = std::move(*started);
    if (!nginx_bin_.empty()) start_nginx();
    if (failure.empty() && !tinyproxy_bin_.empty()) start_tinyproxy();
  }

  bool has_nginx() const { return !nginx_bin_.empty(); }
  bool has_tinyproxy() const { return !tinyproxy_bin_.empty(); }
  std::uint16_t emulator_port() const { return emulator_ ? emulator_->port() : 0; }
  const std::string& region() const { return emulator_->service().config().region; }
  std::vector<emulator::JournalEntry> journal() const {
    return emulator_->service().journal().entries();
  }
  // tinyproxy logs every request line, CONNECT included.
  std::string proxy_log() const { return http_testing::read_file(pki_.dir / "proxy.out"); }

  // Endpoint texts as a user writes them.
  std::string tls_endpoint() const { return fmt::format("https://localhost:{}", tls_port); }
  std::string mtls_endpoint() const { return fmt::format("https://localhost:{}", mtls_port); }
  std::string plain_endpoint() const { return fmt::format("http://localhost:{}", emulator_port()); }

  KivResult<std::shared_ptr<kiv::PublicKivClient>> client(const ClientSettings& settings,
                                                          platform::async::Runtime& runtime) const {
    auto config = config::default_client_config();
    if (auto resolved = config::resolve_endpoint(config, settings.endpoint, region()); !resolved)
      return std::unexpected(std::move(resolved.error()));
    config.is_custom_domain = settings.custom_domain;
    config.enable_verify_ssl = settings.verify;
    config.max_retry_count = settings.max_retry_count;
    config.request_timeout_ms = 20'000;
    config.dns_cache_async_refresh = false;
    if (settings.extra_ca) config.ca_certificate_path = pki_.path("ca.pem");
    if (settings.identity) {
      config.client_certificate_path = pki_.path("client.pem");
      config.client_key_path = pki_.path("client.key");
    }
    if (settings.proxy_port >= 0) {
      config.proxy_host = "127.0.0.1";
      config.proxy_port = settings.proxy_port;
    }
    return kiv::create_client(std::move(config),
                              Credentials{std::string(kAccessKey), std::string(kSecretKey), ""},
                              runtime);
  }

  std::uint16_t tls_port = 0;    // nginx, TLS in front of the emulator
  std::uint16_t mtls_port = 0;   // nginx, TLS that requires a client certificate
  std::uint16_t proxy_port = 0;  // tinyproxy
  std::string failure;

 private:
  // A server certificate signed by the test CA for the names the tests dial:
  // the bucket's virtual host, localhost itself and the loopback address.
  bool sign_vhost_certificate() {
    const std::string d = pki_.dir.path.string();
    http_testing::write_file(pki_.dir / "vhost.ext",
                             fmt::format("subjectAltName=DNS:{}.localhost,DNS:localhost,IP:"
                                         "127.0.0.1\n",
                                         kBucket));
    return http_testing::run_quiet("openssl req -new -key " + d +
                                   "/server.key -subj /CN=vhost -out " + d + "/vhost.csr") &&
           http_testing::run_quiet("openssl x509 -req -in " + d + "/vhost.csr -CA " + d +
                                   "/ca.pem -CAkey " + d +
                                   "/ca.key -CAcreateserial -days 2 -extfile " + d +
                                   "/vhost.ext -out " + d + "/vhost.pem");
  }

  void start_nginx() {
    if (!pki_.ok || !sign_vhost_certificate()) {
      failure = "the openssl command could not make test certificates";
      return;
    }
    const std::string dir = pki_.dir.path.string();
    tls_port = http_testing::free_port();
    mtls_port = http_testing::free_port();
    // The request goes on unchanged: same target, same Host (the signature
    // covers it), bodies streamed both ways; X-Test-Front tells the emulator's
    // journal which TLS front it passed and whether a client certificate was checked.
    http_testing::write_file(pki_.dir / "nginx.conf",
                             fmt::format(R"(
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
  ssl_certificate {0}/vhost.pem;
  ssl_certificate_key {0}/server.key;
  client_max_body_size 0;
  proxy_http_version 1.1;
  proxy_set_header Host $http_host;
  proxy_set_header Connection "";
  proxy_set_header X-Test-Front "$ssl_protocol $ssl_client_verify";
  proxy_buffering off;
  proxy_request_buffering off;
  server {{ listen 127.0.0.1:{1} ssl; location / {{ proxy_pass http://127.0.0.1:{3}; }} }}
  server {{
    listen 127.0.0.1:{2} ssl;
    ssl_client_certificate {0}/ca.pem;
    ssl_verify_client on;
    location / {{ proxy_pass http://127.0.0.1:{3}; }}
  }}
}}
)",
                                         dir, tls_port, mtls_port, emulator_port()));
    nginx_ =
        http_testing::Child({nginx_bin_, "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/nginx.out");
    for (auto port : {tls_port, mtls_port}) {
      if (!http_testing::wait_for_port(port, nginx_)) {
        failure = fmt::format("nginx did not listen on port {}: {}", port,
                              http_testing::read_file(pki_.dir / "nginx-error.log"));
        return;
      }
    }
  }

  void start_tinyproxy() {
    const std::string dir = pki_.dir.path.string();
    proxy_port = http_testing::free_port();
    http_testing::write_file(
        pki_.dir / "proxy.conf",
        fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Connect\n"
                    "Allow 127.0.0.1\n",
                    proxy_port));
    tinyproxy_ =
        http_testing::Child({tinyproxy_bin_, "-d", "-c", dir + "/proxy.conf"}, dir + "/proxy.out");
    if (!http_testing::wait_for_port(proxy_port, tinyproxy_)) {
      failure = fmt::format("tinyproxy did not listen on port {}: {}", proxy_port,
                            http_testing::read_file(pki_.dir / "proxy.out"));
    }
  }

  std::string nginx_bin_, tinyproxy_bin_;
  http_testing::Pki pki_;
  // Declared after the folder it reads from and before the peers that call
  // it, so the peers stop first and the emulator before the folder goes.
  std::unique_ptr<emulator::Emulator> emulator_;
  http_testing::Child nginx_, tinyproxy_;
};

}  // namespace orv_kiv_sdk::asynchronous::testing_peers
