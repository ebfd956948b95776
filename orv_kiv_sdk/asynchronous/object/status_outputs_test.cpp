/*
 * Runs the file status, batch delete and tagging readers on in-memory answers, without a client or
 * server. The tests separate what counts as absent data, such as an empty date, missing lists or a
 * null tag set, from what fails the call, such as a malformed date or a body that is not JSON.
 */
#include "orv_kiv_sdk/asynchronous/object/status_outputs.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/asynchronous/object/testing_response.h"

namespace orv_kiv_sdk::asynchronous::object {
namespace {

using testing_response::answer;

using StatusOutputTest = testing_response::ReaderTest;

TEST_F(StatusOutputTest, FileStatusDates) {
  auto status = run(parse_get_file_status(
      answer(
          R"({"Key":"k","Size":5,"LastModified":"2024-01-02T03:04:05Z","CRC64":"12","Type":"Normal"})"),
      RequestInfo{}));
  ASSERT_TRUE(status) << status.error().format_message();
  EXPECT_EQ(status->size, 5);
  EXPECT_EQ(status->crc64, "12");
  EXPECT_EQ(status->type, "Normal");
  // The text moves over to the time field, so it must no longer be present.
  EXPECT_FALSE(status->last_modified);
  EXPECT_TRUE(status->last_modified_time);

  // Empty and malformed texts part ways: "" succeeds without a time, while "x" fails the whole
  // answer.
  auto empty_date = run(parse_get_file_status(answer(R"({"LastModified":""})"), RequestInfo{}));
  ASSERT_TRUE(empty_date);
  EXPECT_FALSE(empty_date->last_modified_time);
  auto bad_date = run(parse_get_file_status(answer(R"({"LastModified":"x"})"), RequestInfo{}));
  ASSERT_FALSE(bad_date);
  EXPECT_EQ(bad_date.error().client()->message, "parse date time error with input x");
}

// An answer that lists a key with "AccessDenied" still parses as a success, so callers have to
// look at `error` themselves.
TEST_F(StatusOutputTest, BatchDeleteEntriesAreData) {
  auto result = run(parse_delete_multi_objects(
      answer(
          R"({"Deleted":[{"Key":"a","DeleteMarker":true}],"Error":[{"Key":"b","Code":"AccessDenied","Message":"no"}]})"),
      RequestInfo{}));
  ASSERT_TRUE(result) << result.error().format_message();
  ASSERT_EQ(result->deleted.size(), 1u);
  EXPECT_TRUE(result->deleted[0].delete_marker);
  ASSERT_EQ(result->error.size(), 1u);
  EXPECT_EQ(result->error[0].code, "AccessDenied");
  // Missing lists come out as empty ones.
  auto empty = run(parse_delete_multi_objects(answer("{}"), RequestInfo{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->deleted.empty() && empty->error.empty());
}

TEST_F(StatusOutputTest, TaggingVersionAndTags) {
  auto tags = run(parse_get_object_tagging(
      answer(R"({"TagSet":{"Tags":[{"Key":"a","Value":"1"},{"Key":"b","Value":"2"}]}})",
             {{"x-kiv-version-id", "v9"}}),
      RequestInfo{}));
  ASSERT_TRUE(tags) << tags.error().format_message();
  EXPECT_EQ(tags->version_id, "v9");
  EXPECT_EQ(tags->tag_set, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  // A null tag set reads as no tags, and without the version header the version is an empty
  // string.
  auto null_set = run(parse_get_object_tagging(answer(R"({"TagSet":null})"), RequestInfo{}));
  ASSERT_TRUE(null_set);
  EXPECT_TRUE(null_set->tag_set.empty());
  EXPECT_EQ(null_set->version_id, "");
  // The readers return different types and so cannot share one pointer list, which is why tagging
  // is checked separately below.
  for (auto* parse : {&parse_get_file_status}) {
    auto not_json = run(parse(answer("nope"), RequestInfo{}));
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().client()->message, "parse json error");
  }
  auto tags_not_json = run(parse_get_object_tagging(answer("nope"), RequestInfo{}));
  ASSERT_FALSE(tags_not_json);
  EXPECT_EQ(tags_not_json.error().client()->message, "parse json error");
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::object
