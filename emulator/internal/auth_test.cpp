// The store's authentication rules, checked with a signer and a token maker
// written here on their own, so that a mistake in the emulator's copy cannot
// hide.
#include "emulator/internal/auth.h"

#include "emulator/internal/test_signer.h"

#include <gtest/gtest.h>

namespace emulator::internal {
namespace {

namespace http = platform::http;

// The fixed clock of these tests, a moment on 2025-06-15 UTC, the date written in the credentials.
constexpr std::int64_t kNow = 1'750'000'000;

using testing::b64url;
using testing::signature_header;
using testing::token;
const auto test_signature = testing::signature;

// Each test gets a fresh fixture, so a policy changed in one does not reach the next. "AK" has no
// security token and "AKT" needs "tok", which covers both sides of that rule.
struct AuthTest : ::testing::Test {
  AuthTest() {
    keys.put("AK", KeyPair{"SK", ""});
    keys.put("AKT", KeyPair{"SKT", "tok"});
    policy.region = "r1";
  }
  // method and key are taken by value so that the views in the request stay valid for the whole
  // call. The bucket is always "bk", which the signed texts below rely on.
  std::expected<AuthOk, AuthFailure> check(std::string method, std::string key,
                                           const QueryPairs& query, const http::Headers& headers) {
    RequestView view{method, "bk", key, &query, &headers,
                     platform::time::UtcTime(std::chrono::seconds(kNow))};
    return authenticate(view, keys, policy);
  }
  KeyTable keys;
  AuthPolicy policy;
};

// Each row changes one thing about a valid request, so the expected code shows which rule refused
// it.
TEST_F(AuthTest, RequestSignatureCoversPathSignedQueryHeadersAndExpiration) {
  // The text a client signs for a GET of "a b/c" with a range and three query
  // pairs; "timeout" is not signed, the pairs are sorted by name.
  const std::string text =
      "GET\n/bk/a b/c\npartNumber=3&uploadID=u1\nrange:bytes=0-9\n\n" + std::to_string(kNow + 10);
  // Given out of order and with "timeout" among them, so a match proves both the sorting and the
  // leaving out.
  const QueryPairs query{{"uploadID", "u1"}, {"timeout", "30s"}, {"partNumber", "3"}};
  struct Case {
    std::string name;
    std::int64_t expiration;
    std::string secret;
    std::string credentials;
    unsigned status;  // 0: accepted
    std::string code;
    // Rows that leave this out get a store in "r1"; an empty string stands for a store that
    // expects no region.
    std::string store_region = "r1";
  };
  // The time rows sit on both sides of the limit: an expiration equal to kNow is accepted and kNow
  // - 1 is refused. The malformed row has a four-digit date, which fails in parsing and so gives
  // 400 instead of 403.
  const std::vector<Case> cases = {
      {"valid", kNow + 10, "SK", "AK/20250615/r1/kiv/sig_request", 0, ""},
      {"expiring this second", kNow, "SK", "AK/20250615/r1/kiv/sig_request", 0, ""},
      {"one second expired", kNow - 1, "SK", "AK/20250615/r1/kiv/sig_request", 403, "SignatureExpired"},
      {"wrong secret", kNow + 10, "SK2", "AK/20250615/r1/kiv/sig_request", 403, "SignatureDoesNotMatch"},
      {"unknown key", kNow + 10, "SK", "NOPE/20250615/r1/kiv/sig_request", 403, "InvalidAccessKeyId"},
      {"other region", kNow + 10, "SK", "AK/20250615/r2/kiv/sig_request", 403, "InvalidRegion"},
      {"no region", kNow + 10, "SK", "AK/20250615//kiv/sig_request", 403, "InvalidRegion"},
      // A store serving discovered clients, which sign with an empty region.
      {"no region, none expected", kNow + 10, "SK", "AK/20250615//kiv/sig_request", 0, "", ""},
      {"a region, none expected", kNow + 10, "SK", "AK/20250615/r1/kiv/sig_request", 403,
       "InvalidRegion", ""},
      {"malformed credentials", kNow + 10, "SK", "AK/2025/r1/kiv/sig_request", 400, "InvalidSignature"},
      {"no access key at all", kNow + 10, "SK", "", 403, "InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    // Set again for every row, since some rows replace the region.
    policy.region = c.store_region;
    std::string signed_text = text;
    // Swaps the number after the last line feed for the row's own expiration. The expired row is
    // thus signed correctly over 1749999999 and can fail only because of the time.
    signed_text.replace(signed_text.rfind('\n') + 1, std::string::npos, std::to_string(c.expiration));
    // Names are sent in mixed case while the signed text has "range" in lower case, so this also
    // checks the lowering of names.
    const http::Headers headers{
        {"Range", "bytes=0-9"},
        {"Content-Type", "text/plain"},  // not signed
        {"X-Kiv-Signature",
         signature_header(c.expiration, test_signature(c.secret, signed_text), c.credentials)}};
    auto r = check("GET", "a b/c", query, headers);
    if (c.status == 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().code << " " << r.error().message;
      EXPECT_EQ(r->kind, AuthKind::Signed) << c.name;
      EXPECT_EQ(r->access_key, "AK") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().status, c.status) << c.name;
      EXPECT_EQ(r.error().code, c.code) << c.name;
    }
  }
}

// With no credentials part the key comes from X-Kiv-Access and no region is compared, so an
// accepted request proves that fallback.
TEST_F(AuthTest, AccessHeaderNamesTheKeyWithoutCredentialsAndTokenMustMatch) {
  const std::string text = "PUT\n/bk/k\n\n" + std::to_string(kNow + 5);
  const auto sig = signature_header(kNow + 5, test_signature("SKT", text), "");
  EXPECT_TRUE(check("PUT", "k", {}, {{"X-Kiv-Access", "AKT"}, {"X-Kiv-Signature", sig},
                                     {"x-kiv-security-token", "tok"}}));
  // The same valid signature without the token header, so the refusal comes from the token check
  // alone.
  auto missing = check("PUT", "k", {}, {{"X-Kiv-Access", "AKT"}, {"X-Kiv-Signature", sig}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "InvalidSecurityToken");
  // The bucket alone when the key is empty.
  const std::string bucket_text = "HEAD\n/bk\n\n" + std::to_string(kNow + 5);
  EXPECT_TRUE(check("HEAD", "", {}, {{"X-Kiv-Signature",
                                      signature_header(kNow + 5, test_signature("SK", bucket_text),
                                                       "AK/20250615/r1/kiv/sig_request")}}));
}

// Both signatures must hold for a copy. The request's own stays valid throughout, so each refusal
// comes from the copy signature.
TEST_F(AuthTest, CopySignatureCoversTheExactCopySourceText) {
  // "/bk/a b/c?versionId=v1" with the key encoded, then the whole text again.
  const std::string copy_source = "%2Fbk%2Fa%2520b%2Fc%3FversionId%3Dv1";
  const std::int64_t exp = kNow + 60;
  const std::string credentials = "AK/20250615/r1/kiv/sig_request";
  // The copy source is also a signed header of the request, and "copyobject" keeps its "=" though
  // its value is empty.
  const std::string request_text =
      "POST\n/bk/dst\ncopyobject=\nx-kiv-copy-source:" + copy_source + "\n\n" + std::to_string(exp);
  const QueryPairs query{{"copyobject", ""}};
  // The caller passes the text to sign and the expiration in the header separately, which lets a
  // case sign another text under a valid expiration.
  auto with_copy_signature = [&](std::string copy_text, std::int64_t copy_exp) {
    return http::Headers{
        {"x-kiv-copy-source", copy_source},
        {"X-Kiv-Signature", signature_header(exp, test_signature("SK", request_text), credentials)},
        {"X-Kiv-Copy-Signature",
         signature_header(copy_exp, test_signature("SK", copy_text), credentials)}};
  };
  // The text without its expiration, which each case appends to match its header.
  const std::string exact = "POST\n" + copy_source + "\n\n";
  EXPECT_TRUE(check("POST", "dst", query, with_copy_signature(exact + std::to_string(exp), exp)));
  // Signed over the decoded text, or expired: refused.
  auto decoded = check("POST", "dst", query,
                       with_copy_signature("POST\n/bk/a%20b/c?versionId=v1\n\n" + std::to_string(exp), exp));
  ASSERT_FALSE(decoded);
  // The decoded text names the same object, yet the signature covers the characters as sent.
  EXPECT_EQ(decoded.error().code, "SignatureDoesNotMatch");
  auto expired = check("POST", "dst", query,
                       with_copy_signature(exact + std::to_string(kNow - 1), kNow - 1));
  ASSERT_FALSE(expired);
  // The request's signature runs until kNow + 60, so this code can only stem from the copy
  // signature, which ended at kNow - 1.
  EXPECT_EQ(expired.error().code, "SignatureExpired");
  http::Headers no_copy = with_copy_signature(exact, exp);
  // Removes the last header, X-Kiv-Copy-Signature. The copy is then refused for lacking it, before
  // any copy text is compared.
  no_copy.pop_back();
  EXPECT_FALSE(check("POST", "dst", query, no_copy));
}

// Tokens are judged by shape, subject and expiry; every malformed or expired one must give 401.
TEST_F(AuthTest, IdentityTokenShapeSubjectAndExpiry) {
  const std::string header = R"({"alg":"ES256","typ":"JWT"})";
  const std::string good_payload =
      R"({"sub":"spiffe://example.org/w","exp":)" + std::to_string(kNow + 100) + R"(,"aud":["x"]})";
  struct Case {
    std::string name;
    std::string token;
    unsigned status;  // 0: accepted
  };
  // The expired row ends exactly at kNow, the first second a token is refused. The rows with
  // 9999999999 are far from expiry, so they fail for the upper-case scheme or the quoted number
  // alone. The last two rows add one character to a valid token, which the decoding must not
  // tolerate.
  const std::vector<Case> cases = {
      {"valid", token(header, good_payload), 0},
      {"positional claims", token(header, "[" + std::to_string(kNow + 100) + ",\"spiffe://e/w\"]"), 0},
      {"expired", token(header, R"({"sub":"spiffe://e/w","exp":)" + std::to_string(kNow) + "}"), 401},
      {"not a SPIFFE subject", token(header, R"({"sub":"SPIFFE://e/w","exp":9999999999})"), 401},
      {"quoted expiry", token(header, R"({"sub":"spiffe://e/w","exp":"9999999999"})"), 401},
      {"header without alg", token(R"({"typ":"JWT"})", good_payload), 401},
      {"two parts", b64url(header) + "." + b64url(good_payload), 401},
      {"padding", token(header, good_payload) + "=", 401},
      {"trailing line feed", token(header, good_payload) + "\n", 401},
  };
  for (const auto& c : cases) {
    auto r = check("GET", "k", {}, {{"x-kiv-jortoken-with-acp", c.token}});
    if (c.status == 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->kind, AuthKind::IdentityToken);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().status, c.status) << c.name;
    }
  }
  // Up to here the set was empty and let any SPIFFE subject in. Now the token that passed as
  // "valid" is refused, because its subject is not listed.
  policy.token_subjects = {"spiffe://example.org/other"};
  EXPECT_FALSE(check("GET", "k", {}, {{"x-kiv-jortoken-with-acp", token(header, good_payload)}}));
}

// Covers requests without a signature: a known key is enough by itself, an unknown one is refused,
// and no credentials at all depend on the policy.
TEST_F(AuthTest, AccessKeyOnlyAndAnonymousRequests) {
  auto only = check("GET", "k", {}, {{"X-Kiv-Access", "AK"}});
  ASSERT_TRUE(only);
  EXPECT_EQ(only->kind, AuthKind::AccessKeyOnly);
  EXPECT_FALSE(check("GET", "k", {}, {{"X-Kiv-Access", "NOPE"}}));
  auto anonymous = check("GET", "k", {}, {});
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().code, "AccessDenied");
  // The same empty request passes once the policy allows it, so the flag alone makes the
  // difference.
  policy.allow_anonymous = true;
  EXPECT_TRUE(check("GET", "k", {}, {}));
}

}  // namespace
}  // namespace emulator::internal
