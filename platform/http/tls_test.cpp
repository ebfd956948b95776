/*
 * Checks how PEM text becomes identities and trusted certificates, both what is accepted and which
 * error a refusal gives. The fixture creates one set of test keys and certificates for the whole
 * suite, and the tests join its texts in different orders before passing them to the two from_pem
 * functions. When that set could not be made, the tests are skipped and do not fail.
 */
#include "platform/http/tls.h"

#include "platform/http/testing_pki.h"
#include "platform/http/tls_context.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

class TlsMaterial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<testing::Pki>(); }
  static void TearDownTestSuite() { pki_.reset(); }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can use the PEM texts
    // without checking `ok` again.
    if (!pki_->ok) GTEST_SKIP() << "the openssl command could not make test certificates";
  }
  static std::unique_ptr<testing::Pki> pki_;
};
std::unique_ptr<testing::Pki> TlsMaterial::pki_;

TEST_F(TlsMaterial, IdentityFromEveryKeyForm) {
  const struct {
    const char* cert;
    const char* key;
  } cases[] = {
      {"client.pem", "client.key"}, {"client.pem", "client-rsa.key"}, {"ec.pem", "ec.key"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto identity =
        TlsIdentity::from_pem(pki_->pem(c.cert) + pki_->pem("ca.pem") + pki_->pem(c.key));
    ASSERT_TRUE(identity) << identity.error().message;
    // Two entries: the certificate itself and ca.pem; the key block does not count towards the
    // chain.
    EXPECT_EQ(identity->data().chain.size(), 2u);
  }
}

TEST_F(TlsMaterial, IdentityUsesTheLastKey) {
  // ec.key does not match client.pem, as IdentityRefusals shows, so this succeeds only if
  // client.key has replaced it.
  auto identity = TlsIdentity::from_pem(pki_->pem("client.pem") + pki_->pem("ec.key") +
                                        pki_->pem("client.key"));
  EXPECT_TRUE(identity) << identity.error().message;
}

TEST_F(TlsMaterial, IdentityRefusals) {
  const struct {
    std::string pem;
    const char* message;
  } cases[] = {
      {pki_->pem("client.pem"), "no private key found in identity"},
      {pki_->pem("client.key"), "no certificate found in identity"},
      {pki_->pem("client.pem") + pki_->pem("ec.key"),
       "private key does not match the identity's certificate"},
      {pki_->pem("client.pem") + pki_->pem("client.csr") + pki_->pem("client.key"),
       "unexpected PEM block \"CERTIFICATE REQUEST\" in identity"},
      {"-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n", "malformed"},
      {"", "no certificate found in identity"},
  };
  for (const auto& c : cases) {
    auto identity = TlsIdentity::from_pem(c.pem);
    ASSERT_FALSE(identity) << c.message;
    EXPECT_EQ(identity.error().kind, ErrorKind::Tls);
    // A substring search, so the malformed case can check for "malformed" alone and not depend on
    // OpenSSL's own wording after it.
    EXPECT_NE(identity.error().message.find(c.message), std::string::npos)
        << identity.error().message;
  }
}

TEST_F(TlsMaterial, TrustedCertificates) {
  auto one = TrustedCertificate::from_pem(pki_->pem("ca.pem"));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->data().certificates.size(), 1u);
  auto two = TrustedCertificate::from_pem(pki_->pem("ca.pem") + pki_->pem("server.pem"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->data().certificates.size(), 2u);
  // Text without a PEM block yields no blocks and fails as "no certificate found"; the key below
  // is a readable block and fails on its label.
  EXPECT_FALSE(TrustedCertificate::from_pem("garbage"));
  EXPECT_FALSE(TrustedCertificate::from_pem(pki_->pem("ca.key")));
}

}  // namespace
}  // namespace platform::http
