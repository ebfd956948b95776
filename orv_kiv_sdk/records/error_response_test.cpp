/*
 * Checks the error body reader, the key lookup and the copy result reader. Lookup results are
 * compared with field numbers, and decoded bodies with whole structs or exact error texts. Some
 * checks include the line and column, so they also fix where the reader stops.
 */
#include "orv_kiv_sdk/records/error_response.h"

#include <gtest/gtest.h>

namespace orv_kiv_sdk {
namespace {

TEST(PublicErrorResponse, FieldFromKey) {
  const std::string_view keys[] = {
      "Code", "Message",           "HostId",       "Resource",         "EC",
      "Key",  "canonical_request", "StringToSign", "SignatureProvided"};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(error_response_field_from_key(keys[i]), i);
  // Near misses must not match: other case, an extra letter, a camel-case spelling of
  // canonical_request, and the empty key.
  for (std::string_view other : {"code", "RequestId", "", "Codes", "canonicalRequest"}) {
    EXPECT_EQ(error_response_field_from_key(other), 9u) << other;
  }
}

TEST(PublicErrorResponse, Reads) {
  auto full = error_response_from_json(R"({"Code": "NoSuchKey", "Message": "m", "HostId": "h",
      "Resource": "/b/k", "EC": "0026-00000001", "Key": "k", "canonical_request": "cr",
      "StringToSign": "sts", "SignatureProvided": "sig", "RequestId": "ignored"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ErrorResponse{"NoSuchKey", "m", "h", "/b/k", "0026-00000001", "k", "cr", "sts",
                                  "sig"}));
  EXPECT_EQ(*error_response_from_json("{}"), ErrorResponse{});
  // A key in the wrong case is treated as unknown and skipped, so the result is the default record
  // and no error.
  EXPECT_EQ(*error_response_from_json(R"({"code": "x"})"), ErrorResponse{});
  auto part = error_response_from_json(R"({"Code": "c", "RequestId": "r", "HostId": "h"})");
  EXPECT_EQ(*part, (ErrorResponse{.code = "c", .host_id = "h"}));
  // Two elements fill the first two fields in key order; the other seven stay empty.
  EXPECT_EQ(*error_response_from_json(R"(["c", "m"])"),
            (ErrorResponse{.code = "c", .message = "m"}));
}

TEST(PublicErrorResponse, Errors) {
  // The column is that of the last character read: null takes columns 10 to 13.
  EXPECT_EQ(error_response_from_json(R"({"Code": null})").error().to_string(),
            "invalid type: null, expected a string at line 1 column 13");
  EXPECT_EQ(error_response_from_json(R"({"Code": 5})").error().message,
            "invalid type: integer `5`, expected a string");
  // A repeated known key fails even when both values are equal.
  EXPECT_EQ(error_response_from_json(R"({"Code": "a", "Code": "a"})").error().message,
            "duplicate field `Code`");
  EXPECT_EQ(error_response_from_json("\"x\"").error().message,
            "invalid type: string \"x\", expected struct ErrorResponse");
  // Nine elements fill the nine fields. The opening bracket and nine items of four characters each
  // take 37 columns, so the tenth element starts at column 38, where the error is reported.
  EXPECT_EQ(
      error_response_from_json(R"(["1","2","3","4","5","6","7","8","9","10"])").error().to_string(),
      "trailing characters at line 1 column 38");
}

TEST(PublicTempCopyResult, Reads) {
  // A body with only error members still decodes successfully. A caller has to look at etag to
  // tell a failed copy from a finished one.
  auto failed = TempCopyResult::from_json(R"({"Code": "InternalError", "Message": "m"})");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->etag.empty());
  EXPECT_EQ(failed->code, "InternalError");
  auto done =
      TempCopyResult::from_json(R"({"ETag": "\"e\"", "LastModified": "2024-01-01T00:00:00Z"})");
  ASSERT_TRUE(done);
  // The quotes around the ETag are part of its value and are kept.
  EXPECT_EQ(*done, (TempCopyResult{.etag = "\"e\"", .last_modified = "2024-01-01T00:00:00Z"}));
  EXPECT_EQ(*TempCopyResult::from_json("{}"), TempCopyResult{});
  // An empty array is accepted here and gives defaults, while a bare null in place of the record
  // is refused.
  EXPECT_EQ(TempCopyResult::from_json("[]")->etag, "");
  EXPECT_EQ(TempCopyResult::from_json("null").error().message,
            "invalid type: null, expected struct TempCopyResult");
  EXPECT_EQ(TempCopyResult::from_json(R"({"ETag": 1})").error().message,
            "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace orv_kiv_sdk
