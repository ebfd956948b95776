/*
 * Checks the token reader on accepted and rejected bodies. Successful reads are compared as whole
 * records, so an unexpected value in an optional member fails too. Rejected ones are compared by
 * their exact message.
 */
#include "orv_pel_sdk/records/token.h"

#include <gtest/gtest.h>

namespace orv_pel_sdk {
namespace {

TEST(PelToken, ReadsTheTokenAnswer) {
  // The shared expectation for three bodies: optional members absent, null, or cut off in the
  // array form.
  const TokenResponse bare{"a", "r", std::nullopt, std::nullopt};
  EXPECT_EQ(*TokenResponse::from_json(R"({"access_token": "a", "refresh_token": "r"})"), bare);
  EXPECT_EQ(
      *TokenResponse::from_json(
          R"({"access_token": "a", "refresh_token": "r", "expires_in": null, "token_type": null})"),
      bare);
  EXPECT_EQ(*TokenResponse::from_json(R"(["a", "r"])"), bare);
  // The lifetime is the largest u64, and the unknown "scope" must be skipped whole, nested arrays
  // included.
  auto full = TokenResponse::from_json(R"({"access_token": "a", "refresh_token": "r",
      "expires_in": 18446744073709551615, "token_type": "Bearer", "scope": {"x": [1, [2]]}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->expires_in, 18446744073709551615u);
  EXPECT_EQ(full->token_type, "Bearer");
  // Zero is a real value here and must not be confused with an unset lifetime.
  EXPECT_EQ(TokenResponse::from_json(R"(["a", "r", 0])")->expires_in, 0u);
}

TEST(PelToken, Errors) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // When both tokens are missing, the error names the first in key order. 3.6e3 equals 3600 but is
  // written as a floating point number, so it is refused. A null "expires_in" still counts as
  // seen, which makes the second one a duplicate.
  const Case cases[] = {
      {R"({"access_token": "a", "refresh_token": "r", "expires_in": -1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"access_token": "a", "refresh_token": "r", "expires_in": 3600.5})",
       "invalid type: floating point `3600.5`, expected u64"},
      {R"({"access_token": "a", "refresh_token": "r", "expires_in": 3.6e3})",
       "invalid type: floating point `3600.0`, expected u64"},
      {R"({"access_token": "a", "refresh_token": "r", "expires_in": "3600"})",
       "invalid type: string \"3600\", expected u64"},
      {"{}", "missing field `access_token`"},
      {R"({"refresh_token": "r"})", "missing field `access_token`"},
      {R"({"access_token": "a"})", "missing field `refresh_token`"},
      {R"({"ACCESS_TOKEN": "a", "refresh_token": "r"})", "missing field `access_token`"},
      {R"({"access_token": "a", "refresh_token": "r", "expires_in": null, "expires_in": 1})",
       "duplicate field `expires_in`"},
      {R"(["a"])", "invalid length 1, expected struct TokenResponse with 4 elements"},
      {"[]", "invalid length 0, expected struct TokenResponse with 4 elements"},
      {R"(["a", "r", 1, "t", 5])", "trailing characters"},
      {"null", "invalid type: null, expected struct TokenResponse"},
      {"12", "invalid type: integer `12`, expected struct TokenResponse"},
      {R"("t")", "invalid type: string \"t\", expected struct TokenResponse"},
      {R"({"access_token": null, "refresh_token": "r"})", "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    auto r = TokenResponse::from_json(c.body);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.message) << c.body;
  }
}

}  // namespace
}  // namespace orv_pel_sdk
