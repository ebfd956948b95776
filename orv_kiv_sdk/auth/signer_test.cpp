/*
 * Checks the signer against canonical texts written out by hand and signatures computed by test
 * helpers. The requests are signed at one fixed time with a shared test configuration, so the
 * expected texts can be literal. Since the signer does not return its canonical request, the tests
 * read it from the captured Debug log and then compare the Authorization header. A second group
 * calls the building blocks directly, covering key derivation, the key cache under changing scopes
 * and several threads, and header selection.
 */
#include "orv_kiv_sdk/auth/signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "orv_kiv_sdk/testing/signing_reference.h"
#include "platform/log/capture.h"

namespace orv_kiv_sdk::auth {
namespace {

using platform::log::Level;
using platform::log::ScopedCapture;
using test_support::expected_signature;
using test_support::hex;
using test_support::raw_hmac;
using test_support::sha256_hex;
using test_support::test_config;

// The time that fixed_time() produces, in the compact form the signer writes. The scope below
// joins its date with the region of the test configuration, so these constants must change
// together.
constexpr std::string_view kTime = "20240102T030405Z";
constexpr std::string_view kScope = "20240102/cn-beijing/kiv/request";
constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Builds the whole header value with kScope and kTime written in, so it fits only requests signed
// at fixed_time() with the region cn-beijing. The canonical request passed in must be the unmasked
// one, since that is what gets signed.
std::string expected_authorization(std::string_view access_key, std::string_view secret_key,
                                   std::string_view signed_headers,
                                   std::string_view canonical_request) {
  return "KIV4-HMAC-SHA256 Credential=" + std::string(access_key) + "/" + std::string(kScope) +
         ", SignedHeaders=" + std::string(signed_headers) +
         ", Signature=" + expected_signature(secret_key, kTime, canonical_request);
}

// 2 January 2024, 03:04:05 UTC, which formats to kTime. Without it the signer would take the
// current time and no literal could match.
GenericOptions fixed_time() {
  GenericOptions options;
  options.request_date =
      UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(3) +
              std::chrono::minutes(4) + std::chrono::seconds(5));
  return options;
}

// Returns the rest of the first message that starts with the prefix, and checks its target and
// level on the way. The marker returned when nothing matches lets a test assert that a step was
// not logged.
std::string logged(const ScopedCapture& capture, std::string_view prefix) {
  for (const auto& record : const_cast<ScopedCapture&>(capture).sink().records()) {
    if (record.message.starts_with(prefix)) {
      EXPECT_EQ(record.target, "orv_kiv_sdk::auth");
      EXPECT_EQ(record.level, Level::Debug);
      return record.message.substr(prefix.size());
    }
  }
  return "<not logged>";
}

// One row of the signing table. The fields down to the token describe the request, the canonical
// text and signed names are what must come out, and a query_after left unset skips the check of
// the query after signing.
struct SignCase {
  std::string name;
  HttpMethod method = HttpMethod::Get;
  std::string bucket = "bkt";
  std::string key;
  RequestStringMap header;
  std::optional<RequestStringMap> query;
  std::optional<RequestStringMap> meta;
  GenericOptions options = fixed_time();
  std::string token;
  std::string canonical;
  std::string signed_headers;
  std::optional<RequestStringMap> query_after;
};

std::vector<SignCase> sign_cases() {
  std::vector<SignCase> cases;
  {
    // An empty key still gives the path "/", and the missing query leaves an empty line after it.
    SignCase c{.name = "empty key"};
    c.canonical =
        "GET\n/\n\nhost:bkt.kiv.example.com\nx-kiv-date:20240102T030405Z\n\n"
        "host;x-kiv-date\n" +
        std::string(kEmptyHash);
    c.signed_headers = "host;x-kiv-date";
    cases.push_back(std::move(c));
  }
  {
    SignCase c{.name = "key with blanks, slashes and non-ASCII", .method = HttpMethod::Put};
    // Slashes stay while the blank becomes "%20". The non-ASCII character is encoded octet by
    // octet from its UTF-8 form, giving "%E4%B8%AD".
    c.key = "dir/a b/中.txt";
    c.canonical =
        "PUT\n/dir/a%20b/%E4%B8%AD.txt\n\nhost:bkt.kiv.example.com\n"
        "x-kiv-date:20240102T030405Z\n\nhost;x-kiv-date\n" +
        std::string(kEmptyHash);
    c.signed_headers = "host;x-kiv-date";
    cases.push_back(std::move(c));
  }
  {
    SignCase c{.name = "query values needing encoding", .method = HttpMethod::Post};
    c.key = "k";
    // Written out of order to show that the canonical query is sorted by name. A slash in a value
    // is encoded, unlike one in the key, and the empty "uploads" keeps its equals sign.
    c.query = RequestStringMap{{"b", "x y"}, {"a", "1/2"}, {"uploads", ""}, {"c", "中+&="}};
    c.canonical =
        "POST\n/k\na=1%2F2&b=x%20y&c=%E4%B8%AD%2B%26%3D&uploads=\n"
        "host:bkt.kiv.example.com\nx-kiv-date:20240102T030405Z\n\nhost;x-kiv-date\n" +
        std::string(kEmptyHash);
    c.signed_headers = "host;x-kiv-date";
    c.query_after = RequestStringMap{
        {"a", "1%2F2"}, {"b", "x%20y"}, {"c", "%E4%B8%AD%2B%26%3D"}, {"uploads", ""}};
    cases.push_back(std::move(c));
  }
  {
    SignCase c{.name = "several x-kiv- headers, unsigned ones left out", .method = HttpMethod::Put};
    c.key = "a.txt";
    // Content-MD5, If-Match, Range and Cache-Control match none of the selected names and must be
    // missing from the expected text. The tagging value loses its outer blanks but keeps the inner
    // one.
    c.header = {{"Content-Type", "text/plain"},
                {"Content-MD5", "abc"},
                {"If-Match", "e"},
                {"Range", "bytes=0-1"},
                {"Cache-Control", "no"},
                {"x-kiv-acl", "private"},
                {"X-Kiv-Tagging", "  a=1 b  "},
                {"x-kiv-content-sha256", "deadbeef"}};
    // Metadata lives in a map of its own, yet its names are merged and sorted among the ordinary
    // headers.
    c.meta = RequestStringMap{{"x-kiv-meta-a", "1"}, {"x-kiv-meta-b", "2"}};
    c.canonical =
        "PUT\n/a.txt\n\ncontent-type:text/plain\nhost:bkt.kiv.example.com\n"
        "x-kiv-acl:private\nx-kiv-content-sha256:deadbeef\n"
        "x-kiv-date:20240102T030405Z\nx-kiv-meta-a:1\nx-kiv-meta-b:2\n"
        "x-kiv-tagging:a=1 b\n\n"
        "content-type;host;x-kiv-acl;x-kiv-content-sha256;x-kiv-date;x-kiv-meta-a;"
        "x-kiv-meta-b;x-kiv-tagging\n" +
        std::string(kEmptyHash);
    c.signed_headers =
        "content-type;host;x-kiv-acl;x-kiv-content-sha256;x-kiv-date;x-kiv-meta-a;x-kiv-meta-b;"
        "x-kiv-tagging";
    cases.push_back(std::move(c));
  }
  {
    SignCase c{.name = "extra headers, query and host", .method = HttpMethod::Delete};
    c.key = "k";
    c.header = {{"x-kiv-acl", "private"}};
    c.query = RequestStringMap{{"uploadId", "u"}};
    c.options.request_host = "custom.host";
    // Authorization, X-Kiv-Date, HOST and Content-Length are dropped as reserved names, and
    // "x-kiv-acl" because the request already has that spelling. "X-Kiv-Acl" is a different
    // spelling and is admitted, so the lower-cased name appears twice; both lines show "private",
    // the value recorded last.
    c.options.request_header = std::map<std::string, std::string>{
        {"Authorization", "x"},  {"X-Kiv-Date", "y"},     {"HOST", "h"},
        {"Content-Length", "1"}, {"x-kiv-acl", "public"}, {"X-Kiv-Acl", "other"},
        {"x-kiv-extra", "v"}};
    // The request's own "uploadId" wins over the extra one, while "extra" is new and gets added
    // and encoded.
    c.options.request_query =
        std::map<std::string, std::string>{{"uploadId", "other"}, {"extra", "v v"}};
    c.canonical =
        "DELETE\n/k\nextra=v%20v&uploadId=u\nhost:custom.host\n"
        "x-kiv-acl:private\nx-kiv-acl:private\nx-kiv-date:20240102T030405Z\n"
        "x-kiv-extra:v\n\nhost;x-kiv-acl;x-kiv-acl;x-kiv-date;x-kiv-extra\n" +
        std::string(kEmptyHash);
    c.signed_headers = "host;x-kiv-acl;x-kiv-acl;x-kiv-date;x-kiv-extra";
    c.query_after = RequestStringMap{{"extra", "v%20v"}, {"uploadId", "u"}};
    cases.push_back(std::move(c));
  }
  {
    SignCase c{.name = "extra query without a query of its own", .method = HttpMethod::Head};
    c.key = "k";
    // The request has no query here, so the signer has to create one to hold the extra parameter.
    c.options.request_query = std::map<std::string, std::string>{{"versionId", "1/2"}};
    c.canonical =
        "HEAD\n/k\nversionId=1%2F2\nhost:bkt.kiv.example.com\n"
        "x-kiv-date:20240102T030405Z\n\nhost;x-kiv-date\n" +
        std::string(kEmptyHash);
    c.signed_headers = "host;x-kiv-date";
    c.query_after = RequestStringMap{{"versionId", "1%2F2"}};
    cases.push_back(std::move(c));
  }
  return cases;
}

// Signs each case twice, without and with a key cache, and follows the result from the canonical
// text through the string to sign to the header.
TEST(SignRequestTest, CanonicalRequestAndSignatureTable) {
  const auto config = test_config();
  const SigningCredentials credentials{.access_key = "AKID", .secret_key = "SECRET"};
  // A client's cache, kept across the cases, must sign each one alike.
  SigningKeyCache keys;
  for (auto& c : sign_cases()) {
    SCOPED_TRACE(c.name);
    DocumentRequest request;
    request.method = c.method;
    request.bucket = c.bucket;
    request.key = c.key;
    request.header = c.header;
    request.query = c.query;
    request.meta = c.meta;
    // Copied before the first signing, because signing adds headers and encodes the query in
    // place. Signing the same request again would start from encoded values.
    DocumentRequest cached = request;
    // A new capture per case, so that the search by prefix cannot find the message of an earlier
    // case.
    ScopedCapture capture(Level::Debug);
    ASSERT_TRUE(sign_request(request, c.options, credentials, config));
    // The log shows the masked form, but no case uses a secret name, so it equals the text that
    // was signed.
    EXPECT_EQ(logged(capture, "canonical_request: "), c.canonical);
    const std::string to_sign = logged(capture, "string_to_sign: ");
    EXPECT_EQ(to_sign, "KIV4-HMAC-SHA256\n20240102T030405Z\n20240102/cn-beijing/kiv/request\n" +
                           sha256_hex(c.canonical));
    EXPECT_EQ(request.header.at("Authorization"),
              expected_authorization("AKID", "SECRET", c.signed_headers, c.canonical));
    ASSERT_TRUE(sign_request(cached, c.options, credentials, config, &keys));
    EXPECT_EQ(cached.header.at("Authorization"), request.header.at("Authorization"));
    EXPECT_EQ(request.header.at("x-kiv-date"), kTime);
    // The credentials have no token, so no token header may appear.
    EXPECT_FALSE(request.header.contains("x-kiv-security-token"));
    if (c.query_after) {
      EXPECT_EQ(request.query, c.query_after);
    }
    // Signed values are trimmed only for signing.
    if (c.header.contains("X-Kiv-Tagging")) {
      EXPECT_EQ(request.header.at("X-Kiv-Tagging"), "  a=1 b  ");
    }
  }
}

// Names are given in mixed case to show that the reserved check ignores it. Empty credentials make
// the request anonymous, so the only headers left are the two the signer sets itself.
TEST(SignRequestTest, ReservedExtraHeadersAreDropped) {
  DocumentRequest request;
  request.bucket = "bkt";
  auto options = fixed_time();
  options.request_header = std::map<std::string, std::string>{
      {"Authorization", "x"}, {"X-Kiv-Date", "y"}, {"HOST", "h"}, {"Content-Length", "1"},
      {"connection", "c"},    {"Range", "r"},      {"Date", "d"}, {"Transfer-Encoding", "t"}};
  ASSERT_TRUE(sign_request(request, options, {}, test_config()));
  EXPECT_THAT(request.header,
              testing::ElementsAre(testing::Pair("Host", "bkt.kiv.example.com"),
                                   testing::Pair("x-kiv-date", std::string(kTime))));
}

// Signs with real secrets while the log must show none of them. The signature is checked against
// the unmasked text and the log against the masked one, so mixing up the two forms fails on one
// side.
TEST(SignRequestTest, SecurityTokenIsSignedAndMaskedInTheLog) {
  DocumentRequest request;
  request.method = HttpMethod::Put;
  request.bucket = "bkt";
  request.key = "k";
  request.header = {{"x-kiv-server-side-encryption-customer-key", "Q1VTVE9NRVJLRVk="},
                    {"x-kiv-copy-source-server-side-encryption-customer-key", "U09VUkNFS0VZ"},
                    {"x-kiv-server-side-encryption-customer-key-md5", "bWQ1"}};
  auto options = fixed_time();
  options.request_query =
      std::map<std::string, std::string>{{"X-Kiv-Security-Token", "QUERYSECRET"}};
  // Captures from Trace upwards, so the search for secrets below also covers messages more
  // detailed than Debug.
  ScopedCapture capture(Level::Trace);
  ASSERT_TRUE(sign_request(
      request, options,
      SigningCredentials{
          .access_key = "AKID", .secret_key = "SECRET", .security_token = "TOKEN/SECRET+1"},
      test_config()));
  EXPECT_EQ(request.header.at("x-kiv-security-token"), "TOKEN/SECRET+1");

  const std::string canonical =
      "PUT\n/k\nX-Kiv-Security-Token=QUERYSECRET\nhost:bkt.kiv.example.com\n"
      "x-kiv-copy-source-server-side-encryption-customer-key:U09VUkNFS0VZ\n"
      "x-kiv-date:20240102T030405Z\nx-kiv-security-token:TOKEN/SECRET+1\n"
      "x-kiv-server-side-encryption-customer-key:Q1VTVE9NRVJLRVk=\n"
      "x-kiv-server-side-encryption-customer-key-md5:bWQ1\n\n"
      "host;x-kiv-copy-source-server-side-encryption-customer-key;x-kiv-date;"
      "x-kiv-security-token;x-kiv-server-side-encryption-customer-key;"
      "x-kiv-server-side-encryption-customer-key-md5\n" +
      std::string(kEmptyHash);
  const std::string signed_headers =
      "host;x-kiv-copy-source-server-side-encryption-customer-key;x-kiv-date;"
      "x-kiv-security-token;x-kiv-server-side-encryption-customer-key;"
      "x-kiv-server-side-encryption-customer-key-md5";
  EXPECT_EQ(request.header.at("Authorization"),
            expected_authorization("AKID", "SECRET", signed_headers, canonical));

  const std::string masked =
      "PUT\n/k\nX-Kiv-Security-Token=******\nhost:bkt.kiv.example.com\n"
      "x-kiv-copy-source-server-side-encryption-customer-key:******\n"
      "x-kiv-date:20240102T030405Z\nx-kiv-security-token:******\n"
      "x-kiv-server-side-encryption-customer-key:******\n"
      "x-kiv-server-side-encryption-customer-key-md5:bWQ1\n\n" +
      signed_headers + "\n" + std::string(kEmptyHash);
  EXPECT_EQ(logged(capture, "canonical_request: "), masked);
  // The signature is the last part of the header and hexadecimal, so everything after the last
  // equals sign belongs to it.
  const std::string signature =
      request.header.at("Authorization").substr(request.header.at("Authorization").rfind('=') + 1);
  // Looks through each captured message, including the string to sign. The search is
  // case-sensitive, so the header name "x-kiv-security-token" does not count as a hit for "TOKEN".
  for (const auto& record : capture.sink().records()) {
    for (std::string_view secret :
         {"TOKEN", "Q1VTVE9NRVJLRVk", "U09VUkNFS0VZ", "QUERYSECRET", "SECRET"}) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
    EXPECT_EQ(record.message.find(signature), std::string::npos);
  }
}

// Either key missing makes the request anonymous, so both halves are tried. Host and date are
// still set and the query is still encoded, but the token is dropped and no string to sign is
// made.
TEST(SignRequestTest, AnonymousRequestsCarryNoAuthorization) {
  for (const SigningCredentials credentials :
       {SigningCredentials{.access_key = "", .secret_key = "S", .security_token = "T"},
        SigningCredentials{.access_key = "A", .secret_key = "", .security_token = "T"}}) {
    DocumentRequest request;
    request.bucket = "bkt";
    request.key = "k";
    request.query = RequestStringMap{{"a", "x y"}};
    ScopedCapture capture(Level::Debug);
    ASSERT_TRUE(sign_request(request, fixed_time(), credentials, test_config()));
    EXPECT_EQ(request.header.at("Host"), "bkt.kiv.example.com");
    EXPECT_EQ(request.header.at("x-kiv-date"), kTime);
    EXPECT_FALSE(request.header.contains("Authorization"));
    EXPECT_FALSE(request.header.contains("x-kiv-security-token"));
    EXPECT_EQ(request.query->at("a"), "x%20y");
    EXPECT_EQ(logged(capture, "string_to_sign: "), "<not logged>");
  }
}

// Two attempts that differ only in their retry count must get the same header, so the count must
// not enter the signature.
TEST(SignRequestTest, FixedDateSignsEveryAttemptAlike) {
  const auto config = test_config();
  const SigningCredentials credentials{.access_key = "AKID", .secret_key = "SECRET"};
  std::string first;
  for (int attempt = 0; attempt < 2; ++attempt) {
    DocumentRequest request;
    request.bucket = "bkt";
    request.key = "k";
    request.retry_count = attempt;
    ASSERT_TRUE(sign_request(request, fixed_time(), credentials, config));
    if (attempt == 0) first = request.header.at("Authorization");
    EXPECT_EQ(request.header.at("Authorization"), first);
  }
}

TEST(SignRequestTest, BucketIsCheckedBeforeItReachesTheHost) {
  auto config = test_config();
  DocumentRequest request;
  // The capitals, underscores and "#" break the bucket-name rule, and the dots would otherwise
  // shape the host name.
  request.bucket = "Bad_Bucket.evil.com#";
  request.key = "k";
  const SigningCredentials keys{
      .access_key = "AKID", .secret_key = "SECRET", .security_token = "TOKEN"};
  const auto result = sign_request(request, fixed_time(), keys, config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().client()->message, "invalid bucket name, the character set is illegal");
  // The check runs before the first header is written, so a refused request carries neither token
  // nor host.
  EXPECT_TRUE(request.header.empty());

  // With a custom domain the bucket goes nowhere near the host.
  config.is_custom_domain = true;
  // The same request can be signed now, since the refused attempt left it unchanged. The
  // configured domain is used as it stands, without the bucket in front.
  ASSERT_TRUE(sign_request(request, fixed_time(), {}, config));
  EXPECT_EQ(request.header.at("Host"), "kiv.example.com");

  // A caller's host replaces the bucket's host.
  config.is_custom_domain = false;
  DocumentRequest hosted;
  hosted.bucket = "Bad_Bucket";
  auto options = fixed_time();
  options.request_host = "proxy.example.com";
  ASSERT_TRUE(sign_request(hosted, options, {}, config));
  EXPECT_EQ(hosted.header.at("Host"), "proxy.example.com");
}

TEST(SigningStepsTest, ScopeAndSignatureAgreeWithTheAlgorithm) {
  const auto scope = credential_scope("cn-beijing", fixed_time().request_date);
  EXPECT_EQ(scope.request_time, kTime);
  EXPECT_EQ(scope.date, "20240102");
  EXPECT_EQ(scope.scope, kScope);
  // Without a given time the value depends on the clock, so just its length is checked: 8 digits
  // of date, "T", 6 digits of time and "Z".
  EXPECT_EQ(credential_scope("r", std::nullopt).request_time.size(), 16u);

  // SHA-256 works on blocks of 64 octets, and HMAC first hashes a longer key, so 100 characters
  // reach that path.
  const std::string secret(100, 'k');  // longer than one HMAC block
  // From the inside out: the secret keys the date, and each result keys the next text, the region,
  // "kiv" and "request". The outermost call uses the finished key on the string to sign.
  const std::string expected = hex(
      raw_hmac(raw_hmac(raw_hmac(raw_hmac(raw_hmac(secret, "20240102"), "ap-southeast-1"), "kiv"),
                        "request"),
               "string to sign"));
  EXPECT_EQ(calc_signature("string to sign", "20240102", "ap-southeast-1", secret), expected);
}

// Derives the key from the secret on each call and keeps nothing, so it can serve as the answer a
// cached key has to match.
std::string reference_signature(std::string_view to_sign, std::string_view date,
                                std::string_view region, std::string_view secret) {
  return hex(raw_hmac(raw_hmac(raw_hmac(raw_hmac(raw_hmac(std::string(secret), std::string(date)),
                                                 std::string(region)),
                                        "kiv"),
                               "request"),
                      std::string(to_sign)));
}

// A client keeps its derived key between requests: every change of date,
// region or secret must give a fresh key, and a change back the old answer.
TEST(SigningStepsTest, KeyCacheFollowsDateRegionAndSecret) {
  struct Scope {
    const char* date;
    const char* region;
    const char* secret;
  };
  // After a plain repeat, neighbouring rows change the date, then the region, then the secret, so
  // a cache that ignored one of them would return a stale key. The last rows go back to the first
  // scope and then try an empty secret.
  const Scope scopes[] = {
      {"20240102", "cn-beijing", "SECRET"},    {"20240102", "cn-beijing", "SECRET"},
      {"20240103", "cn-beijing", "SECRET"},    {"20240103", "ap-southeast-1", "SECRET"},
      {"20240103", "ap-southeast-1", "OTHER"}, {"20240102", "cn-beijing", "SECRET"},
      {"20240102", "cn-beijing", ""}};
  SigningKeyCache keys;
  for (const Scope& s : scopes) {
    SCOPED_TRACE(fmt::format("{} {} {}", s.date, s.region, s.secret));
    // Two texts per scope, so the second is signed with nothing in the scope changed and must
    // still get its own signature.
    for (const char* to_sign : {"first", "second"}) {
      EXPECT_EQ(calc_signature(to_sign, s.date, s.region, s.secret, &keys),
                reference_signature(to_sign, s.date, s.region, s.secret));
    }
  }
}

// Four threads share one cache while switching between two dates, so a key handed to the wrong
// caller or half replaced shows up as a wrong signature.
TEST(SigningStepsTest, KeyCacheSharedByConcurrentSigners) {
  SigningKeyCache keys;
  const std::string day1 = reference_signature("m", "20240102", "r", "S");
  const std::string day2 = reference_signature("m", "20240103", "r", "S");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Adding the thread number shifts the pattern, so at the same step some threads ask for
        // one day and some for the other.
        const bool first = (i + t) % 3 == 0;
        const std::string got =
            calc_signature("m", first ? "20240102" : "20240103", "r", "S", &keys);
        // Counted in an atomic and checked once after the joins, which keeps the assertions on the
        // main thread.
        if (got != (first ? day1 : day2)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SigningStepsTest, CanonicalHeadersSelection) {
  // The bare prefix "x-kiv-" already counts as a selected name, and "X-KIV-B" is selected through
  // its lower-case form, with its value trimmed.
  const RequestStringMap header{
      {"Host", "h"}, {"Content-MD5", "m"}, {"x-kiv-", "bare"}, {"X-KIV-B", " v "}};
  // "host" clashes with the header's "Host": the name is listed twice, but both lines carry "h",
  // because the first map wins.
  const RequestStringMap meta{{"x-kiv-meta-z", "1"}, {"host", "from-meta"}};
  const auto selected = canonical_headers(header, &meta, false);
  EXPECT_EQ(selected.text, "host:h\nhost:h\nx-kiv-:bare\nx-kiv-b:v\nx-kiv-meta-z:1\n");
  EXPECT_EQ(selected.signed_headers, "host;host;x-kiv-;x-kiv-b;x-kiv-meta-z");
  EXPECT_TRUE(selected.payload_hash.empty());
  // Selecting all names brings in Content-MD5, which was left out above, and a null second map
  // adds nothing.
  const auto all = canonical_headers(header, nullptr, true);
  EXPECT_EQ(all.signed_headers, "content-md5;host;x-kiv-;x-kiv-b");
}

}  // namespace
}  // namespace orv_kiv_sdk::auth
