// The client's TLS settings against a server that asks for client certificates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "orv_kiv_sdk/internal/tls_files.h"
#include "platform/http/testing_pki.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

namespace http = platform::http;
using testing_server::ScriptedServer;

// One set of keys and certificates serves the whole suite, while each test gets a fresh server
// that refuses clients without a certificate from ca.pem. Files that a test writes into the shared
// directory stay there for later tests.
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
    // This client is dropped without a call to shutdown, so it should not have a DNS refresh
    // running in the background.
    config.dns_cache_async_refresh = false;
    config.enable_verify_ssl = verify;
    if (ca) config.ca_certificate_path = pki_->path("ca.pem");
    if (identity) {
      config.client_certificate_path = pki_->path("client.pem");
      config.client_key_path = pki_->path("client.key");
    }
    auto client = create_client(std::move(config), Credentials{"ak", "sk", ""}, runtime_);
    // A client that cannot be built and a request that fails both come back as the error, so a
    // test on failure alone does not tell them apart.
    if (!client) return std::unexpected(std::move(client.error()));
    DocumentRequest request;
    request.operation = "GetObject";
    request.bucket = "bkt";
    request.key = "k";
    AttemptContext context;
    // The request and context are locals passed by reference; they stay valid because block_on
    // waits for the end. Only the status is used, and the body is left unread.
    auto response = runtime_.block_on(send_request(*client, request, context));
    if (!response) return std::unexpected(std::move(response.error()));
    return response->status;
  }

  static inline std::unique_ptr<http::testing::Pki> pki_;
  std::unique_ptr<ScriptedServer> server_;
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
};

// Starts from a working setup and takes away one part at a time: first the extra CA, then the
// client certificate, and last the CA together with verification.
TEST_F(KivTlsTest, IdentityAndExtraCa) {
  auto ok = get(/*ca=*/true, /*identity=*/true, /*verify=*/true);
  ASSERT_TRUE(ok) << ok.error().format_message();
  EXPECT_EQ(*ok, 200u);

  auto untrusted = get(false, true, true);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().client()->message, "do request error");

  // Only the failure is checked, not its text. Under TLS 1.3 a client can finish its side of the
  // handshake before the server's refusal reaches it, so the error may surface at different
  // points.
  auto no_identity = get(true, false, true);
  ASSERT_FALSE(no_identity);

  // Verification off: the unknown server certificate is accepted.
  auto unverified = get(false, true, false);
  ASSERT_TRUE(unverified) << unverified.error().format_message();
}

// Calls http_config directly, so these errors appear without any connection. Each message names
// the step that failed, and the cause carries the system's or the parser's text.
TEST_F(KivTlsTest, UnusableTlsFilesFailTheClientWithTheirTexts) {
  http::testing::write_file(pki_->dir / "garbage.pem", "not a certificate\n");
  struct Case {
    std::string ca;
    std::string cert;
    std::string key;
    std::string message;
    std::string cause_part;
  };
  // On Linux, error 2 is a missing file and 21 is a directory: a directory can be opened but not
  // read, hence "read file" in the second row. The last two rows use readable files that do not
  // form a matching pair. An empty cause_part matches any text, so those rows check only that a
  // cause exists.
  const Case cases[] = {
      {"/no/such.pem", "", "", "open file /no/such.pem error", "(os error 2)"},
      {pki_->dir.path.string(), "", "", fmt::format("read file {} error", pki_->dir.path.string()),
       "(os error 21)"},
      {pki_->path("garbage.pem"), "", "", "build certificate error", ""},
      {"", "/no/client.pem", pki_->path("client.key"), "open file /no/client.pem error",
       "(os error 2)"},
      {"", pki_->path("client.pem"), pki_->path("ec.key"), "build identity error", ""},
      {"", pki_->path("client.pem"), pki_->path("client.pem"), "build identity error", ""},
  };
  for (const auto& c : cases) {
    auto config = config::default_client_config();
    config.ca_certificate_path = c.ca;
    config.client_certificate_path = c.cert;
    config.client_key_path = c.key;
    auto settings = http_config(config);
    ASSERT_FALSE(settings) << c.message;
    const auto* error = settings.error().client();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, c.message);
    ASSERT_TRUE(error->cause) << c.message;
    // Files that can be read but not parsed are reported under the same kind as files that cannot
    // be opened.
    EXPECT_EQ(error->cause->kind, KivErrorCauseKind::IoError);
    EXPECT_THAT(error->cause->text, ::testing::HasSubstr(c.cause_part)) << c.message;
  }
}

// The same path may be given for certificate and key, so each has to be found in a file that also
// holds the other. Separate files are checked beside it.
TEST_F(KivTlsTest, OneFileWithCertificateAndKeyIsAnIdentity) {
  http::testing::write_file(pki_->dir / "both.pem",
                            pki_->pem("client.pem") + pki_->pem("client.key"));
  EXPECT_TRUE(internal::build_identity(pki_->path("both.pem"), pki_->path("both.pem")));
  EXPECT_TRUE(internal::build_identity(pki_->path("client.pem"), pki_->path("client.key")));
  auto ca = internal::build_certificate(pki_->path("ca.pem"));
  EXPECT_TRUE(ca) << ca.error().format_message();
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::kiv
