/*
 * Checks pre-signed URLs by taking them apart and recomputing their signatures. The signing time
 * comes from the real clock, so a test reads X-Kiv-Date back from the URL, writes out the
 * canonical request it expects with that time, and compares expected_signature() of it with the
 * URL's own signature. split() and value_of() keep the query's encoding, so the encoding is tested
 * too. The remaining tests cover expiry, missing keys, a token given as a parameter, and the
 * choice of host.
 */
#include "orv_kiv_sdk/auth/pre_signed_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "orv_kiv_sdk/testing/signing_reference.h"

namespace orv_kiv_sdk::auth {
namespace {

using test_support::expected_signature;
using test_support::test_config;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

struct SplitUrl {
  std::string base;
  std::vector<std::pair<std::string, std::string>> query;  // as written
};

// Cuts at the first '?', then at each '&', and each pair at its first '='. Nothing is decoded:
// "a=1%202" gives {"a", "1%202"}. A URL without '?' gives an empty query and is all base.
SplitUrl split(const std::string& url) {
  SplitUrl out;
  const std::size_t q = url.find('?');
  out.base = url.substr(0, q);
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    out.query.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

// Returns the first match. The marker for a missing parameter keeps it distinct from one that is
// present with an empty value.
std::string value_of(const SplitUrl& url, std::string_view name) {
  for (const auto& [n, v] : url.query) {
    if (n == name) return v;
  }
  return "<absent>";
}

// Has no security token, so URLs signed with it get no token parameter of their own.
const SigningCredentials kKeys{.access_key = "AKID", .secret_key = "SECRET"};

// Covers the default signing path with awkward input: spaces around the bucket, a key with a space
// and a non-ASCII character, and a query that tries to set its own X-Kiv-Date.
TEST(PreSignedUrlTest, QueryInOrderAndSignatureOverTheCanonicalRequest) {
  PreSignedUrlInput input;
  input.bucket = " bkt ";
  input.key = "dir/a b/中.txt";
  input.header = {{"x-kiv-acl", "private"}, {"Content-MD5", "m"}};
  input.query = {{"a", "1 2"}, {"X-Kiv-Date", "19990101T000000Z"}};
  const auto out = pre_signed_url(
      test_config(),
      SigningCredentials{.access_key = "AKID", .secret_key = "SECRET", .security_token = "tok+1"},
      input);
  ASSERT_TRUE(out.has_value());
  const SplitUrl url = split(out->signed_url);
  EXPECT_EQ(url.base, "https://bkt.kiv.example.com/dir/a%20b/%E4%B8%AD.txt");
  std::vector<std::string> names;
  for (const auto& [name, value] : url.query) names.push_back(name);
  // Parameters come in byte order, where upper case sorts before lower case, so "a" follows every
  // X-Kiv name.
  EXPECT_THAT(names,
              ElementsAre("X-Kiv-Algorithm", "X-Kiv-Credential", "X-Kiv-Date", "X-Kiv-Expires",
                          "X-Kiv-Security-Token", "X-Kiv-Signature", "X-Kiv-SignedHeaders", "a"));

  // The time has the form 19990101T000000Z, 16 characters, and its first eight are the date used
  // in the credential scope.
  const std::string time = value_of(url, "X-Kiv-Date");
  ASSERT_EQ(time.size(), 16u);
  EXPECT_NE(time, "19990101T000000Z");
  const std::string date = time.substr(0, 8);
  EXPECT_EQ(value_of(url, "X-Kiv-Algorithm"), "KIV4-HMAC-SHA256");
  EXPECT_EQ(value_of(url, "X-Kiv-Credential"), "AKID%2F" + date + "%2Fcn-beijing%2Fkiv%2Frequest");
  EXPECT_EQ(value_of(url, "X-Kiv-Expires"), "3600");
  EXPECT_EQ(value_of(url, "X-Kiv-Security-Token"), "tok%2B1");
  // Content-MD5 is not signed here because sign_all_headers is off, yet it is still returned in
  // signed_header below.
  EXPECT_EQ(value_of(url, "X-Kiv-SignedHeaders"), "host%3Bx-kiv-acl");
  EXPECT_EQ(value_of(url, "a"), "1%202");

  // The query line holds every parameter but the signature. The signed header list is encoded
  // there (host%3Bx-kiv-acl) but plain on its own line (host;x-kiv-acl).
  const std::string canonical =
      "GET\n/dir/a%20b/%E4%B8%AD.txt\n"
      "X-Kiv-Algorithm=KIV4-HMAC-SHA256&X-Kiv-Credential=AKID%2F" +
      date + "%2Fcn-beijing%2Fkiv%2Frequest&X-Kiv-Date=" + time +
      "&X-Kiv-Expires=3600&X-Kiv-Security-Token=tok%2B1&X-Kiv-SignedHeaders=host%3Bx-kiv-acl"
      "&a=1%202\nhost:bkt.kiv.example.com\nx-kiv-acl:private\n\nhost;x-kiv-acl\nUNSIGNED-PAYLOAD";
  EXPECT_EQ(value_of(url, "X-Kiv-Signature"), expected_signature("SECRET", time, canonical));
  EXPECT_THAT(out->signed_header,
              ElementsAre(Pair("Content-MD5", "m"), Pair("Host", "bkt.kiv.example.com"),
                          Pair("x-kiv-acl", "private")));
}

// With sign_all_headers on, Content-MD5 joins the signed list. The payload hash header is trimmed,
// so " abc " counts as "abc" both as a header value and as the last line of the canonical request.
TEST(PreSignedUrlTest, SignAllHeadersAndPayloadHash) {
  PreSignedUrlInput input;
  input.bucket = "bkt";
  input.key = "k";
  input.http_method = HttpMethod::Put;
  input.sign_all_headers = true;
  input.header = {{"Content-MD5", "m"}, {"x-kiv-content-sha256", " abc "}};
  const auto out = pre_signed_url(test_config(), kKeys, input);
  ASSERT_TRUE(out.has_value());
  const SplitUrl url = split(out->signed_url);
  const std::string time = value_of(url, "X-Kiv-Date");
  EXPECT_EQ(value_of(url, "X-Kiv-SignedHeaders"), "content-md5%3Bhost%3Bx-kiv-content-sha256");
  const std::string canonical =
      "PUT\n/k\nX-Kiv-Algorithm=KIV4-HMAC-SHA256&X-Kiv-Credential=AKID%2F" + time.substr(0, 8) +
      "%2Fcn-beijing%2Fkiv%2Frequest&X-Kiv-Date=" + time +
      "&X-Kiv-Expires=3600&X-Kiv-SignedHeaders=content-md5%3Bhost%3Bx-kiv-content-sha256\n"
      "content-md5:m\nhost:bkt.kiv.example.com\nx-kiv-content-sha256:abc\n\n"
      "content-md5;host;x-kiv-content-sha256\nabc";
  EXPECT_EQ(value_of(url, "X-Kiv-Signature"), expected_signature("SECRET", time, canonical));

  // An empty hash header is still signed, with an empty value, while the payload line falls back
  // to UNSIGNED-PAYLOAD.
  input.sign_all_headers = false;
  input.header = {{"x-kiv-content-sha256", ""}};
  const auto unsigned_payload = pre_signed_url(test_config(), kKeys, input);
  ASSERT_TRUE(unsigned_payload.has_value());
  const SplitUrl url2 = split(unsigned_payload->signed_url);
  const std::string time2 = value_of(url2, "X-Kiv-Date");
  const std::string canonical2 =
      "PUT\n/k\nX-Kiv-Algorithm=KIV4-HMAC-SHA256&X-Kiv-Credential=AKID%2F" + time2.substr(0, 8) +
      "%2Fcn-beijing%2Fkiv%2Frequest&X-Kiv-Date=" + time2 +
      "&X-Kiv-Expires=3600&X-Kiv-SignedHeaders=host%3Bx-kiv-content-sha256\n"
      "host:bkt.kiv.example.com\nx-kiv-content-sha256:\n\nhost;x-kiv-content-sha256\n"
      "UNSIGNED-PAYLOAD";
  EXPECT_EQ(value_of(url2, "X-Kiv-Signature"), expected_signature("SECRET", time2, canonical2));
}

TEST(PreSignedUrlTest, ExpiryRules) {
  const struct {
    std::int64_t expires;
    // Values below 1 take the default and 1 is the smallest kept. The last case does not fit in 32
    // bits and must come through uncapped.
    std::string text;
  } cases[] = {{0, "3600"}, {-5, "3600"}, {1, "1"}, {1000000000000, "1000000000000"}};
  for (const auto& c : cases) {
    PreSignedUrlInput input;
    input.bucket = "bkt";
    input.key = "k";
    input.expires = c.expires;
    const auto out = pre_signed_url(test_config(), kKeys, input);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(value_of(split(out->signed_url), "X-Kiv-Expires"), c.text) << c.expires;
  }
}

TEST(PreSignedUrlTest, WithoutKeysTheUrlIsUnsigned) {
  PreSignedUrlInput input;
  input.bucket = "bkt";
  input.key = "a b";
  input.query = {{"x", "y"}};
  input.header = {{"x-kiv-acl", "private"}};
  // Either key missing is enough to leave the URL unsigned. The input's own x=y is dropped as
  // well, so not even a '?' remains.
  for (const SigningCredentials& keys :
       {SigningCredentials{.access_key = "AKID"}, SigningCredentials{.secret_key = "SECRET"}}) {
    const auto out = pre_signed_url(test_config(), keys, input);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->signed_url, "https://bkt.kiv.example.com/a%20b");
    EXPECT_THAT(out->signed_header, IsEmpty());
  }
}

// The token parameter is written only when the credentials carry a token, so without one the
// caller's value is kept and signed like any other parameter.
TEST(PreSignedUrlTest, TokenParameterOfTheInputSurvivesWithoutAToken) {
  PreSignedUrlInput input;
  input.bucket = "bkt";
  input.key = "k";
  input.query = {{"X-Kiv-Security-Token", "given"}};
  const auto out = pre_signed_url(test_config(), kKeys, input);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(value_of(split(out->signed_url), "X-Kiv-Security-Token"), "given");
}

TEST(PreSignedUrlTest, BucketDomainAndEndpoint) {
  PreSignedUrlInput input;
  // The upper-case letters and the underscore are refused as part of a host name. The same bucket
  // passes below once a custom domain is set, as it then appears in neither host nor path.
  input.bucket = "Not_Valid";
  input.key = "k";
  const auto refused = pre_signed_url(test_config(), kKeys, input);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().client()->message, "invalid bucket name, the character set is illegal");

  input.is_custom_domain = true;
  auto out = pre_signed_url(test_config(), kKeys, input);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(split(out->signed_url).base, "https://kiv.example.com/k");
  EXPECT_EQ(out->signed_header.at("Host"), "kiv.example.com");

  input.bucket = "bkt";
  input.is_custom_domain.reset();
  // The alternative endpoint replaces scheme and host: the host is lowered, the port kept, the
  // trailing slash dropped and the bucket put in front.
  input.alternative_endpoint = "http://Other.Example.com:9000/";
  // Header names in the map are case-sensitive, so the computed host replaces "Host" and leaves
  // "host" as a separate entry.
  input.header = {{"host", "lower"}, {"Host", "replaced"}};
  out = pre_signed_url(test_config(), kKeys, input);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(split(out->signed_url).base, "http://bkt.other.example.com:9000/k");
  EXPECT_EQ(out->signed_header.at("Host"), "bkt.other.example.com:9000");
  EXPECT_EQ(out->signed_header.at("host"), "lower");

  // Slashes alone name no host, so the endpoint parser's error is returned and no URL is built.
  input.alternative_endpoint = "///";
  const auto bad_endpoint = pre_signed_url(test_config(), kKeys, input);
  ASSERT_FALSE(bad_endpoint.has_value());
  EXPECT_EQ(bad_endpoint.error().client()->message, "invalid endpoint");
}

}  // namespace
}  // namespace orv_kiv_sdk::auth
