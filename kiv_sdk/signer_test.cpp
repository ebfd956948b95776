/*
 * Checks request signing against fixed inputs: one signing time, one secret and expected strings
 * written out in full. The tests go from the inside out, starting with the text to sign and the
 * filtering of headers and query, then whole requests, then copy sources and the mapping from a
 * credential source to credentials. Signing writes its result into the headers of the request
 * passed in, so the tests call it and then read those headers back.
 */
#include "kiv_sdk/signer.h"

#include <gtest/gtest.h>

#include "platform/time/rfc3339.h"

namespace kiv_sdk::signer {
namespace {

// 2024-01-05T02:00:00Z; signatures expire an hour later (1704423600).
platform::time::UtcTime signing_time() {
  // The result is dereferenced unchecked, which holds because the literal is a valid time. It is
  // 1704420000 in Unix seconds, and 3600 more gives the expiry used below.
  return *platform::time::parse_rfc3339("2024-01-05T02:00:00Z");
}

// Every pair made here shares one secret, so two signatures can differ only through what is
// signed.
SigningCredentials keys(std::string access, std::string token = {}) {
  return SigningKeyPair{std::move(access), "secret", std::move(token)};
}

TEST(StringToSignTest, LinesFollowTheLayout) {
  // The query and each header bring their own line end, and a blank line precedes the expiry.
  EXPECT_EQ(string_to_sign("GET", "/bk/a/b", "", {}, {{"versionId", "x"}}, 7),
            "GET\n/bk/a/b\nversionId=x\n\n7");
  // With no query its line vanishes entirely instead of staying blank, and a negative expiry is
  // written with its sign.
  EXPECT_EQ(string_to_sign("HEAD", "/bk", "", {}, {}, -5), "HEAD\n/bk\n\n-5");
  // The query comes out in name order although uploadId is listed first, and the header name is
  // lower-cased.
  EXPECT_EQ(string_to_sign("PUT", "/b/k", "", {{"Range", "bytes=0-9"}},
                           {{"uploadId", "u"}, {"partNumber", "2"}}, 1),
            "PUT\n/b/k\npartNumber=2&uploadId=u\nrange:bytes=0-9\n\n1");
}

// Passing true prepares the secret ahead of time in keyed_secret. That may change only the cost of
// signing, so both forms must give equal signatures.
TEST(SignatureTest, SecretSetUpOnceSignsAlike) {
  const CredentialSource source{.kind = CredentialSource::Kind::AccessKey, .access_key = "AK",
                                .secret_key = "secret"};
  const auto plain = signing_credentials_from_source(source);
  const auto keyed = signing_credentials_from_source(source, true);
  ASSERT_TRUE(plain && keyed && keyed->keyed_secret && !plain->keyed_secret);
  // Two paths are signed with the same keyed credentials, so the second round also shows that the
  // first use left the prepared secret unchanged.
  for (const char* path : {"/bk", "/bk/a b"}) {
    EXPECT_EQ(*compute_signature(*plain, "GET", path, "", {}, {{"versionId", "x"}}, 7),
              *compute_signature(*keyed, "GET", path, "", {}, {{"versionId", "x"}}, 7));
  }
  // A default source yields no credentials, even when a prepared secret is asked for.
  EXPECT_FALSE(signing_credentials_from_source({}, true));
}

// Names outside the signed set, here Content-Type and timeout, are dropped, so changing them does
// not change a signature. Header names come out in lower case, query names keep their case, and
// both lists are in name order.
TEST(CanonicalTest, KeepsOnlySignedNames) {
  const StringMap headers = {{"Range", "bytes=0-9"},
                             {"Content-Type", "text/plain"},
                             {"x-kiv-copy-source", "/s/k"}};
  EXPECT_EQ(canonical_headers(headers),
            (Pairs{{"range", "bytes=0-9"}, {"x-kiv-copy-source", "/s/k"}}));
  const StringMap query = {{"timeout", "5s"}, {"uploadId", "u"}, {"partNumber", "1"}};
  EXPECT_EQ(canonical_query(query), (Pairs{{"partNumber", "1"}, {"uploadId", "u"}}));
}

// Compares whole header values, so a change to the field order, the expiry, the credential text or
// the signature itself fails here.
TEST(SignRequestTest, ProducesTheKnownSignatures) {
  struct Case {
    TranslatedRequest request;
    SigningCredentials credentials;
    std::string expected_header;
  };
  config::ClientConfig config;
  config.region = "r1";
  TranslatedRequest get{.operation = "GetObject", .method = Method::Get, .bucket = "bk",
                        .key = "a/b"};
  // The timeout is not signed: this request expects the same signature as the last case, which has
  // no timeout.
  get.query = {{"versionId", "x"}, {"timeout", "3s"}};
  TranslatedRequest put{.operation = "UploadPart", .method = Method::Put, .bucket = "bk",
                        .key = "k"};
  put.query = {{"uploadId", "u"}, {"partNumber", "2"}};
  // Range and x-kiv-copy-source enter the signature, while Content-Type does not.
  put.headers = {{"Range", "bytes=0-9"}, {"x-kiv-copy-source", "/s/k"}, {"Content-Type", "x"}};
  TranslatedRequest anonymous_key{.operation = "GetObject", .method = Method::Get,
                                  .bucket = "bk", .key = "a/b"};
  anonymous_key.query = {{"versionId", "x"}};
  std::vector<Case> cases;
  cases.push_back({std::move(get), keys("AK"),
                   "KIV-HMAC-SHA256 expiration=1704423600,signame=,signature="
                   "rCEHi9CsszJyuTD93Wu9WVVY8EHSg_,credentials=AK/20240105/r1/kiv/sig_request"});
  cases.push_back({std::move(put), keys("AK"),
                   "KIV-HMAC-SHA256 expiration=1704423600,signame=,signature="
                   "e8rHLxkaVbKg4_fV2Ln2Si-yJT0Vuf,credentials=AK/20240105/r1/kiv/sig_request"});
  // An empty access key drops the credentials field altogether. The signature still equals that of
  // the first case, so the access key is not part of the signed text.
  cases.push_back({std::move(anonymous_key), keys(""),
                   "KIV-HMAC-SHA256 expiration=1704423600,signame=,signature="
                   "rCEHi9CsszJyuTD93Wu9WVVY8EHSg_"});
  // Taken by non-const reference because signing adds its header to the request held in the case.
  for (auto& c : cases) {
    ASSERT_TRUE(sign_request_at(c.credentials, c.request, config, signing_time()));
    EXPECT_EQ(c.request.headers.at("X-Kiv-Signature"), c.expected_header);
    EXPECT_FALSE(c.request.headers.contains("x-kiv-security-token"));
  }
}

// The two requests differ only in the security token, so equal signature headers prove that the
// token is sent but stays outside the signed text.
TEST(SignRequestTest, TokenHeaderIsAddedButNotSigned) {
  config::ClientConfig config;
  TranslatedRequest with_token{.operation = "HeadObject", .method = Method::Head, .bucket = "bk",
                               .key = "k"};
  TranslatedRequest without{.operation = "HeadObject", .method = Method::Head, .bucket = "bk",
                            .key = "k"};
  ASSERT_TRUE(sign_request_at(keys("AK", "tok"), with_token, config, signing_time()));
  ASSERT_TRUE(sign_request_at(keys("AK"), without, config, signing_time()));
  EXPECT_EQ(with_token.headers.at("x-kiv-security-token"), "tok");
  EXPECT_EQ(with_token.headers.at("X-Kiv-Signature"), without.headers.at("X-Kiv-Signature"));
  // An empty region leaves its part of the credential text empty.
  EXPECT_NE(without.headers.at("X-Kiv-Signature").find("/20240105//kiv/"), std::string::npos);
}

// Missing credentials count as success, not as an error, and neither signing call may touch the
// headers.
TEST(SignRequestTest, NoCredentialsLeaveTheRequestAlone) {
  config::ClientConfig config;
  TranslatedRequest request{.operation = "HeadObject", .bucket = "bk", .key = "k"};
  request.headers = {{"a", "b"}};
  ASSERT_TRUE(sign_request_at(std::nullopt, request, config, signing_time()));
  ASSERT_TRUE(sign_copy_source_at(std::nullopt, request, config, "/s/k", signing_time()));
  EXPECT_EQ(request.headers, (StringMap{{"a", "b"}}));
}

// The request has a query and a Range header, yet the expected signature is computed with both
// empty: only the method, the source path and the expiry count.
TEST(SignCopySourceTest, SignsThePathAlone) {
  config::ClientConfig config;
  TranslatedRequest request{.operation = "CopyObject", .method = Method::Put, .bucket = "bk",
                            .key = "k"};
  request.query = {{"versionId", "x"}};
  request.headers = {{"Range", "bytes=0-9"}};
  // The path is signed exactly as passed, still percent-encoded, which is why the expected value
  // uses the same text.
  ASSERT_TRUE(sign_copy_source_at(keys("AK", "tok"), request, config, "%2Fs%2Fk", signing_time()));
  auto expected = compute_signature(*keys("AK"), "PUT", "%2Fs%2Fk", "", {}, {}, 1704423600);
  ASSERT_TRUE(expected);
  // The closing comma makes the match cover the whole signature field, not just a prefix of a
  // longer one.
  EXPECT_NE(request.headers.at("X-Kiv-Copy-Signature").find("signature=" + *expected + ","),
            std::string::npos);
  // Signing the copy source adds neither the token nor the request's own signature, even though
  // these credentials carry a token.
  EXPECT_FALSE(request.headers.contains("x-kiv-security-token"));
  EXPECT_FALSE(request.headers.contains("X-Kiv-Signature"));
}

// Each source is given a token, but only the SecurityToken kind passes it on; AccessKey and StsKey
// drop it.
TEST(CredentialSourceTest, MapsEveryKind) {
  using Kind = CredentialSource::Kind;
  EXPECT_FALSE(signing_credentials_from_source({Kind::None, "a", "s", "t"}));
  EXPECT_EQ(signing_credentials_from_source({Kind::AccessKey, "a", "s", "t"})->security_token, "");
  EXPECT_EQ(signing_credentials_from_source({Kind::StsKey, "a", "s", "t"})->security_token, "");
  EXPECT_EQ(signing_credentials_from_source({Kind::SecurityToken, "a", "s", "t"})->security_token,
            "t");
  // The secret is discarded for this kind, even when a prepared one is requested.
  const auto only = signing_credentials_from_source({Kind::AccessKeyOnly, "a", "s", "t"}, true);
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->access_key_only);
  EXPECT_EQ(only->secret_key, "");
  EXPECT_EQ(only->security_token, "");
}

TEST(SignatureTest, AccessKeyOnlySendsTheKeyAloneAndSignsNothing) {
  const auto credentials =
      signing_credentials_from_source({CredentialSource::Kind::AccessKeyOnly, "AK", "", ""});
  TranslatedRequest request;
  request.method = Method::Put;
  request.bucket = "bk";
  request.key = "k";
  request.headers["x-kiv-copy-source"] = "/bk/src";
  config::ClientConfig config;
  // After both calls the access header is the only addition, so the copy source gets no signature
  // of its own.
  ASSERT_TRUE(sign_copy_source_at(credentials, request, config, "/bk/src", signing_time()));
  ASSERT_TRUE(sign_request_at(credentials, request, config, signing_time()));
  EXPECT_EQ(request.headers, (StringMap{{"X-Kiv-Access", "AK"}, {"x-kiv-copy-source", "/bk/src"}}));

  // A signed pair keeps its usual headers and never gains the access header.
  TranslatedRequest signed_request;
  signed_request.bucket = "bk";
  ASSERT_TRUE(sign_request_at(keys("AK", "tok"), signed_request, config, signing_time()));
  EXPECT_TRUE(signed_request.headers.contains("X-Kiv-Signature"));
  EXPECT_EQ(signed_request.headers.at("x-kiv-security-token"), "tok");
  EXPECT_FALSE(signed_request.headers.contains("X-Kiv-Access"));
}

}  // namespace
}  // namespace kiv_sdk::signer
