// The client's TLS settings against a server that asks for client certificates.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/http/testing_pki.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

namespace http = platform::http;
using testing_server::ScriptedServer;

class KivTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<http::testing::Pki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(pki_->ok);
    server_ = std::make_unique<ScriptedServer>(
        http::ServerConfig{.tls = http::ServerTls{.cert_chain_pem = pki_->pem("server.pem"),
                                                  .key_pem = pki_->pem("server.key"),
                                                  .client_ca_pem = pki_->pem("ca.pem"),
                                                  .require_client_cert = true}});
  }

  // The endpoint is the bucket's own domain, so the host is "localhost",
  // which the server certificate names.
  KivResult<unsigned> get(bool ca, bool identity, bool verify) {
    auto config = config::default_client_config();
    EXPECT_TRUE(config::resolve_endpoint(
        config, fmt::format("https://localhost:{}", server_->port()), "cn-beijing"));
    config.is_custom_domain = true;
    config.dns_cache_async_refresh = false;
    config.enable_verify_ssl = verify;
    if (ca) config.ca_certificate_path = pki_->path("ca.pem");
    if (identity) {
      config.client_certificate_path = pki_->path("client.pem");
      config.client_key_path = pki_->path("client.key");
    }
    auto client = create_client(std::move(config), Credentials{"ak", "sk", ""}, runtime_);
    if (!client) return std::unexpected(std::move(client.error()));
    DocumentRequest request;
    request.operation = "GetObject";
    request.bucket = "bkt";
    request.key = "k";
    AttemptContext context;
    auto response = runtime_.block_on(send_request(*client, request, context));
    if (!response) return std::unexpected(std::move(response.error()));
    return response->status;
  }

  static inline std::unique_ptr<http::testing::Pki> pki_;
  std::unique_ptr<ScriptedServer> server_;
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
};

TEST_F(KivTlsTest, IdentityAndExtraCa) {
  auto ok = get(/*ca=*/true, /*identity=*/true, /*verify=*/true);
  ASSERT_TRUE(ok) << ok.error().format_message();
  EXPECT_EQ(*ok, 200u);

  auto untrusted = get(false, true, true);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().client()->message, "do request error");

  auto no_identity = get(true, false, true);
  ASSERT_FALSE(no_identity);

  // Verification off: the unknown server certificate is accepted.
  auto unverified = get(false, true, false);
  ASSERT_TRUE(unverified) << unverified.error().format_message();
}

TEST_F(KivTlsTest, UnusableIdentityFilesFailTheClient) {
  auto config = config::default_client_config();
  config.client_certificate_path = pki_->path("client.pem");
  config.client_key_path = pki_->path("ec.key");  // not the certificate's key
  auto settings = http_config(config);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().client()->message, "invalid client identity");
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::kiv
