/*
 * Checks parse_jwt_svid against one table of tokens it must accept and one it must refuse, then
 * the exact display text of each error kind. Tokens are built from plain JSON by the jwt_builder
 * helpers, so a row shows what the parser reads after decoding.
 */
#include "jor_inner/jor.h"

#include <gtest/gtest.h>

#include "jor_inner/testing/jwt_builder.h"

namespace jor_inner {
namespace {

using testing::b64;
using testing::jwt_expiring_at;
using testing::jwt_from_parts;

constexpr const char* kHeader = R"({"alg":"ES256"})";

TEST(ParseJwtSvidTest, AcceptsWellFormedTokens) {
  struct Case {
    std::string token;
    std::int64_t exp;
  };
  // A claim that is not read may nest 100 arrays deep and must still be skipped without failing
  // the token.
  const std::string nested(100, '[');
  const std::string nested_close(100, ']');
  const Case cases[] = {
      {jwt_expiring_at(1), 1},
      {jwt_expiring_at(0), 0},
      {jwt_from_parts(kHeader, R"([5,"spiffe://a"])"), 5},
      {jwt_from_parts(R"({"alg":"anything","kid":{"x":[1,2]}})", R"({"exp":7,"sub":"spiffe://"})"),
       7},
      {jwt_from_parts(kHeader,
                      R"({"exp":9,"x":)" + nested + nested_close + R"(,"sub":"spiffe://a"})"),
       9},
      {jwt_from_parts(kHeader, R"({"exp":9,"sub":"spiffe:\/\/a"})"), 9},
      {jwt_expiring_at(9223372036854775807LL), 0},
  };
  for (const auto& c : cases) {
    auto expiry = parse_jwt_svid(c.token);
    ASSERT_TRUE(expiry) << c.token;
    // A zero in exp has two meanings. In the second row it is the real expected value, so that row
    // is picked out by its token; in the last row it means that the seconds are not compared,
    // because the result is clamped and checked after the loop.
    if (c.exp != 0 || c.token == cases[1].token) {
      EXPECT_EQ(
          std::chrono::duration_cast<std::chrono::seconds>(expiry->time_since_epoch()).count(),
          c.exp);
    }
  }
  // An expiry past the clock's range stays at its last instant.
  EXPECT_EQ(parse_jwt_svid(jwt_expiring_at(9223372036854775807LL)), WallTime::max());
}

TEST(ParseJwtSvidTest, RefusesMalformedTokens) {
  const std::string good = jwt_expiring_at(100);
  const std::string p = b64(R"({"exp":1,"sub":"spiffe://a"})");
  const std::string h = b64(kHeader);
  const std::string s = b64("sig");
  // The first six rows break the dotted shape or the encoding, the next four the header, and the
  // rest the claims, except for the row with the leftover character. 1e3 is refused although it
  // equals a whole number. The last exp fits an unsigned 64-bit integer, so it is the range check
  // that refuses it.
  const std::string cases[] = {
      good + "\n",
      good + ".",
      h + ".." + s,
      "." + p + "." + s,
      h + "." + p,
      h + "=." + p + "." + s,
      jwt_from_parts("[1]", R"({"exp":1,"sub":"spiffe://a"})"),
      jwt_from_parts("{}", R"({"exp":1,"sub":"spiffe://a"})"),
      jwt_from_parts(R"({"alg":1})", R"({"exp":1,"sub":"spiffe://a"})"),
      jwt_from_parts(R"({"alg":null})", R"({"exp":1,"sub":"spiffe://a"})"),
      jwt_from_parts(kHeader, R"([5])"),
      jwt_from_parts(kHeader, R"([5,"spiffe://a",1])"),
      jwt_from_parts(kHeader, R"({"exp":1,"sub":"spiffe://a","sub":"spiffe://b"})"),
      jwt_from_parts(kHeader, R"({"exp":1.5,"sub":"spiffe://a"})"),
      jwt_from_parts(kHeader, R"({"exp":1e3,"sub":"spiffe://a"})"),
      jwt_from_parts(kHeader, R"({"exp":-1,"sub":"spiffe://a"})"),
      jwt_from_parts(kHeader, R"({"exp":"1","sub":"spiffe://a"})"),
      jwt_from_parts(kHeader, R"({"sub":"spiffe://a"})"),
      jwt_from_parts(kHeader, R"({"exp":1,"sub":"SPIFFE://a"})"),
      jwt_from_parts(kHeader, R"({"exp":1,"sub":"spiffe:/a"})"),
      jwt_expiring_at(0) + "x",  // a leftover character in the signature part
      jwt_from_parts(kHeader, R"({"exp":9223372036854775808,"sub":"spiffe://a"})"),
  };
  for (const auto& token : cases) {
    auto result = parse_jwt_svid(token);
    ASSERT_FALSE(result) << token;
    // All refusals share this kind, so a pass does not show which check refused the token.
    EXPECT_EQ(result.error().kind(), JorError::Kind::InvalidJwtSvid);
  }
}

TEST(JorErrorTest, DisplayTexts) {
  EXPECT_EQ(JorError::no_token_source().to_string(), "no JOR token source found");
  EXPECT_EQ(JorError::read_token_source("boom").to_string(),
            "failed to read JOR token source: boom");
  EXPECT_EQ(JorError::invalid_jwt_svid().to_string(), "invalid JWT SVID token");
  EXPECT_EQ(JorError::agent_connection("transport error").to_string(),
            "JOR agent connection failed: transport error");
  EXPECT_EQ(JorError::agent_timeout().to_string(), "JOR agent request timed out");
  // The gRPC message appears in quotes inside the text, while the details given to
  // read_token_source and agent_connection are inserted as they are.
  EXPECT_EQ(JorError::from_status({13, "Missing response message."}).to_string(),
            "JOR agent request failed: status: Internal error, message: \"Missing response "
            "message.\", details: [], metadata: MetadataMap { headers: {} }");
}

}  // namespace
}  // namespace jor_inner
