// The canonical forms the signature check rebuilds from a received request.
#include "emulator/signing.h"

#include <gtest/gtest.h>

namespace emulator {
namespace {

TEST(CanonicalForms, QueryIsSortedAndEncoded) {
  struct Case {
    QueryPairs pairs;
    std::string expected;
  };
  const Case cases[] = {
      {{{"b", "x y"}, {"a", "1/2"}}, "a=1%2F2&b=x%20y"},
      {{{"uploads", ""}}, "uploads="},
      {{}, ""},
      {{{"X-Kiv-Signature", "s"}, {"X-Kiv-Date", "d"}}, "X-Kiv-Date=d"},
      {{{"k", "~-._*+"}}, "k=~-._%2A%2B"},
  };
  // The skip name goes with every case, but only the fourth holds that parameter and loses it.
  for (const auto& c : cases) EXPECT_EQ(canonical_query(c.pairs, "X-Kiv-Signature"), c.expected);
}

TEST(CanonicalForms, PathKeepsSlashes) {
  EXPECT_EQ(canonical_path("dir/a b.txt"), "/dir/a%20b.txt");
  EXPECT_EQ(canonical_path(""), "/");
  // One character of three UTF-8 bytes, each encoded by itself in upper-case hex.
  EXPECT_EQ(canonical_path("\xe4\xb8\xad"), "/%E4%B8%AD");
}

TEST(CanonicalForms, TargetAndHost) {
  // The escaped slash becomes a plain one in the key; raw_path still holds "%2F".
  auto t = parse_target("/a%2Fb%20c?uploads&partNumber=2&x=%41");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->key, "a/b c");
  EXPECT_TRUE(t->has("uploads"));
  EXPECT_EQ(t->get("x").value_or(""), "A");
  EXPECT_FALSE(parse_target("http://host/x"));
  EXPECT_EQ(bucket_from_host("Bkt.LocalHost:9000", "localhost"), "bkt");
  EXPECT_EQ(bucket_from_host("localhost:9000", "localhost"), "");
  EXPECT_EQ(bucket_from_host("127.0.0.1:9000", "localhost"), "");
  // The name ends in "localhost", but the character before that is 'r', not '.', so it is no
  // subdomain.
  EXPECT_EQ(bucket_from_host("b.otherlocalhost", "localhost"), "");
}

// Each case expects the code of the first check that fails, so the order of the checks in
// verify_signature is part of what is tested.
TEST(VerifySignature, RejectsMalformedOrStaleHeadersBeforeTheSignature) {
  AccessKeyTable keys{{"AK", AccessKey{"SK", ""}}};
  const auto target = parse_target("/k");
  ASSERT_TRUE(target);
  const auto now = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(3);
  struct Case {
    std::string authorization;
    std::string date;
    std::int64_t skew;
    std::string code;
  };
  // Well formed, but two characters cannot equal a signature of 64 digits, so it fails at the last
  // check when date and skew let it get there.
  const std::string good =
      "KIV4-HMAC-SHA256 Credential=AK/20240102/r/kiv/request, SignedHeaders=host;x-kiv-date, "
      "Signature=00";
  // The clock stands at 03:00:00. With skew 0 the time is not compared with it; 01:00:00 is 7200
  // seconds off, past the 900 allowed. The XX case also leaves x-kiv-date out of its signed list,
  // but the key lookup comes first.
  const Case cases[] = {
      {"Basic abc", "20240102T030000Z", 0, "AccessDenied"},
      {"KIV4-HMAC-SHA256 Credential=AK/2024/r/kiv/request, SignedHeaders=host, Signature=0",
       "20240102T030000Z", 0, "AccessDenied"},
      {"KIV4-HMAC-SHA256 garbage", "20240102T030000Z", 0, "AccessDenied"},
      {good, "", 0, "AccessDenied"},
      {good, "20240102T030000Z", 0, "SignatureDoesNotMatch"},
      {good, "20240102T010000Z", 900, "RequestTimeTooSkewed"},
      {"KIV4-HMAC-SHA256 Credential=XX/20240102/r/kiv/request, SignedHeaders=host, Signature=0",
       "20240102T030000Z", 0, "InvalidAccessKeyId"},
  };
  for (const auto& c : cases) {
    platform::http::Headers headers{{"Host", "b.localhost"}, {"Authorization", c.authorization}};
    // An empty date leaves the header out altogether, which gives the missing-header failure.
    if (!c.date.empty()) headers.emplace_back("x-kiv-date", c.date);
    SignatureInput input{"GET", &*target, &headers, now, c.skew};
    auto result = verify_signature(input, keys);
    ASSERT_FALSE(result) << c.authorization;
    EXPECT_EQ(result.error().code, c.code) << c.authorization << " " << c.date;
    EXPECT_EQ(result.error().status, 403u);
  }
}

}  // namespace
}  // namespace emulator
