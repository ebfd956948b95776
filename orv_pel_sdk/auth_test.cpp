/*
 * Checks the signer from the canonical text up to the finished authorization value. Most cases
 * split the canonical request into lines and compare them by position: method, path, query,
 * headers, an empty line, signed names and payload hash. The signature case rebuilds the key chain
 * by hand and compares the whole value, so a change in the order or spelling of any part shows up
 * there.
 */
#include "orv_pel_sdk/auth.h"

#include <gtest/gtest.h>

#include "platform/crypto/hex.h"

namespace orv_pel_sdk::auth {
namespace {

const std::string kTs = "20240102T030405Z";
// The signer copies the payload hash through unchanged, so one fixed value serves all the tests
// here.
const std::string kHash = sha256_hex("UNSIGNED-PAYLOAD");

// Keeps empty lines, so the positions used by the tests stay fixed even when the query is empty.
// Text without a newline gives one line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// The path argument holds a plain space while the URL holds "%20"; the expected "a%20b" shows that
// the path is encoded once, from the argument. Content-Type, User-Agent and the retry counter must
// be missing from the signed names.
TEST(PelSignerTest, CanonicalRequestLayout) {
  const HeaderList headers{{"X-Pel-Meta-Color", "  light   blue "},
                           {"Content-Type", "text/plain"},
                           {"User-Agent", "ua"},
                           {"x-sdk-retry-count", "attempt=1; max=3"},
                           {"x-date", kTs}};
  const auto c = canonical_request("PUT", "http://svc:8443/v1/instances/i/spaces/s/files/a%20b?x=1",
                                   "/v1/instances/i/spaces/s/files/a b/c~d.txt", kTs, headers, kHash);
  EXPECT_EQ(c.date, "20240102");
  EXPECT_EQ(c.signed_headers, "host;x-date;x-pel-meta-color");
  EXPECT_EQ(lines_of(c.canonical_request),
            (std::vector<std::string>{"PUT", "/v1/instances/i/spaces/s/files/a%20b/c~d.txt", "x=1",
                                      "host:svc:8443", "x-date:" + kTs,
                                      "x-pel-meta-color:light blue", "",
                                      "host;x-date;x-pel-meta-color", kHash}));
}

// Without a scheme the host is the text before the first slash, and an empty path is signed as
// "/". The repeated header keeps its order, 1 before 2.
TEST(PelSignerTest, HostFallbackAndDuplicateNames) {
  const HeaderList headers{{"X-Pel-A", "1"}, {"x-pel-a", "2"}};
  auto c = canonical_request("GET", "svc/v1/x", "", kTs, headers, kHash);
  EXPECT_EQ(c.signed_headers, "host;x-date;x-pel-a;x-pel-a");
  auto lines = lines_of(c.canonical_request);
  EXPECT_EQ(lines[1], "/");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "host:svc");
  EXPECT_EQ(lines[5], "x-pel-a:1");
  EXPECT_EQ(lines[6], "x-pel-a:2");
  // A timestamp shorter than eight characters is taken whole as the date.
  EXPECT_EQ(canonical_request("GET", "short", "/", "2024", {}, kHash).date, "2024");
}

TEST(PelSignerTest, CanonicalQuery) {
  struct Case {
    std::string query, expected;
  };
  // Covers sorting, empty pieces, "+" as a space, upper-case escapes, incomplete escapes,
  // fragments and invalid UTF-8.
  const std::vector<Case> cases = {
      {"b=2&a=1&a=0&&c", "a=0&a=1&b=2&c="},
      {"v=a+b", "v=a%20b"},
      {"v=%2f", "v=%2F"},
      {"v=%zz&w=%4", "v=%25zz&w=%254"},
      {"v=1#frag=2", "v=1"},
      {"v=%C3%A9", "v=%C3%A9"},
      {"v=%FF", "v=%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    auto r = canonical_request("GET", "http://h/p?" + c.query, "/p", kTs, {}, kHash);
    // Index 2 is the query, after the method and the path.
    EXPECT_EQ(lines_of(r.canonical_request)[2], c.expected) << c.query;
  }
}

// The two bytes of the accented letter give two escapes, and the slash is kept or encoded
// depending on the flag.
TEST(PelSignerTest, UriEncodingIsBytewise) {
  EXPECT_EQ(uri_encode("/a/\xC3\xA9 ~", false), "/a/%C3%A9%20~");
  EXPECT_EQ(uri_encode("/a", true), "%2Fa");
}

TEST(PelSignerTest, SignatureMatchesAnIndependentDerivation) {
  const HeaderList headers{{"host", "h:1"}, {"x-date", kTs}, {"x-security-token", "tok"}};
  const std::string auth =
      sign_request("GET", "http://h:1/v1/x", "/v1/x", kTs, headers, kHash, "AK", "SK", "cn-beijing", "kiv");
  const auto canonical = canonical_request("GET", "http://h:1/v1/x", "/v1/x", kTs, headers, kHash);
  // The key chain spelled out step by step.
  auto k = hmac_sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("SK"), 2),
                       "20240102");
  // Reusing the variable mirrors the chain: each digest becomes the next key.
  k = hmac_sha256(k, "cn-beijing");
  k = hmac_sha256(k, "kiv");
  k = hmac_sha256(k, "request");
  const std::string to_sign = "HMAC-SHA256\n" + kTs + "\n20240102/cn-beijing/kiv/request\n" +
                              sha256_hex(canonical.canonical_request);
  EXPECT_EQ(string_to_sign(kTs, "20240102", "cn-beijing", "kiv", canonical.canonical_request), to_sign);
  EXPECT_EQ(auth, "HMAC-SHA256 Credential=AK/20240102/cn-beijing/kiv/request, "
                  "SignedHeaders=host;x-date;x-security-token, Signature=" +
                      platform::crypto::hex_lower(hmac_sha256(k, to_sign)));
  // A different secret alone has to change the result.
  EXPECT_NE(auth, sign_request("GET", "http://h:1/v1/x", "/v1/x", kTs, headers, kHash, "AK", "SK2",
                               "cn-beijing", "kiv"));
}

TEST(PelSignerTest, DateIsCompactUtc) {
  const std::string now = x_date_now();
  // Eight date digits, "T", six time digits and "Z" make sixteen characters.
  ASSERT_EQ(now.size(), 16u);
  EXPECT_EQ(now[8], 'T');
  EXPECT_EQ(now[15], 'Z');
}

}  // namespace
}  // namespace orv_pel_sdk::auth
