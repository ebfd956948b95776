/*
 * Pins down the decoding of the error answer and of the exchanged credentials, including the exact
 * error texts. The two records differ in strictness: error answers may leave out any field and
 * then keep defaults, while credentials need both keys.
 */
#include "kiv_sdk/records/error_response.h"

#include <gtest/gtest.h>

#include "kiv_sdk/records/credentials.h"

namespace kiv_sdk {
namespace {

TEST(KivErrorResponse, ReadsBothForms) {
  auto full = V1ErrorResponse::from_json(
      R"({"Success": -1, "error": {"code": 404, "message": "m", "ec": "e", "request_id": "r"}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->success, -1);
  EXPECT_EQ(full->error, (V1Error{404, "m", "e", "r"}));

  auto empty = V1ErrorResponse::from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, V1ErrorResponse{});

  auto lower = V1ErrorResponse::from_json(R"({"success": 1})");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->success, 0);

  auto arr = V1ErrorResponse::from_json(R"([5, [7, "m", "e", "r"]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->success, 5);
  EXPECT_EQ(arr->error, (V1Error{7, "m", "e", "r"}));
  // A short array is accepted, and the elements it lacks keep their defaults.
  auto short_arr = V1ErrorResponse::from_json("[5]");
  ASSERT_TRUE(short_arr);
  EXPECT_EQ(short_arr->error, V1Error{});
}

TEST(KivErrorResponse, Errors) {
  // Leaving out "error" is fine, but an explicit null is a type error.
  EXPECT_EQ(V1ErrorResponse::from_json(R"({"Success": 0, "error": null})").error().message,
            "invalid type: null, expected struct V1Error");
  EXPECT_EQ(V1ErrorResponse::from_json(R"({"error": {"code": "1"}})").error().message,
            "invalid type: string \"1\", expected i64");
  EXPECT_TRUE(V1ErrorResponse::from_json(R"({"error": {"code": -1}})"));
  // 2147483648 is one above the largest int32, so it is refused and not wrapped to a negative
  // number.
  EXPECT_EQ(V1ErrorResponse::from_json(R"({"Success": 2147483648})").error().message,
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(V1ErrorResponse::from_json("\"x\"").error().message,
            "invalid type: string \"x\", expected struct V1ErrorResponse");
}

TEST(KivExchangedCredentials, RequiredKeysInOrder) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // When both keys are missing the first in declared order is named, so {} reports access_key.
  // Empty strings pass, since presence alone is checked, and unknown keys are skipped even with
  // nested values. Arrays have no names to report, so a short one fails with its length.
  const Case cases[] = {
      {R"({"access_key": "a", "secret_key": "s", "other": [1, {"x": 2}]})", "ok"},
      {R"({"access_key": "", "secret_key": ""})", "ok"},
      {"{}", "missing field `access_key`"},
      {R"({"secret_key": "s"})", "missing field `access_key`"},
      {R"({"access_key": "a"})", "missing field `secret_key`"},
      {"[]", "invalid length 0, expected struct ExchangedCredentials with 2 elements"},
      {R"(["a"])", "invalid length 1, expected struct ExchangedCredentials with 2 elements"},
      {R"(["a", "s"])", "ok"},
      {R"({"access_key": "a", "access_key": "b"})", "duplicate field `access_key`"},
      {"null", "invalid type: null, expected struct ExchangedCredentials"},
  };
  for (const Case& c : cases) {
    auto res = ExchangedCredentials::from_json(c.body);
    EXPECT_EQ(res ? std::string("ok") : res.error().message, c.message) << c.body;
  }
  auto ok = ExchangedCredentials::from_json(R"({"access_key": "a", "secret_key": "s"})");
  EXPECT_EQ(*ok, (ExchangedCredentials{"a", "s"}));
}

}  // namespace
}  // namespace kiv_sdk
