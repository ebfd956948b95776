/*
 * Gives header sets to the parsers directly, with no coroutine to run, and checks which values are
 * kept, emptied or refused.
 */
#include "orv_kiv_sdk/asynchronous/object/change_outputs.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/asynchronous/object/testing_response.h"

namespace orv_kiv_sdk::asynchronous::object {
namespace {

using testing_response::answer;

// The comparison is case-sensitive, so "TRUE" and "True" both count as no marker.
TEST(ChangeOutputs, DeleteMarkerMustBeExactlyTrue) {
  struct Case {
    std::string value;
    bool marker;
  };
  for (const Case& c : std::vector<Case>{{"true", true}, {"TRUE", false}, {"True", false}}) {
    SCOPED_TRACE(c.value);
    auto out = parse_delete_object(answer("", {{"x-kiv-delete-marker", c.value}}), RequestInfo{});
    EXPECT_EQ(out.delete_marker, c.marker);
    EXPECT_EQ(out.version_id, "");
  }
  // One control byte empties the whole value; it is not cut down to "v".
  auto versioned = parse_version_id(answer("", {{"x-kiv-version-id", "v\x01"}}), RequestInfo{});
  EXPECT_EQ(versioned.version_id, "");  // not visible text
}

// The target "a%20b" must come back undecoded. The lower-case "etag" and "last-modified" also show
// that header lookup ignores case.
TEST(ChangeOutputs, SymlinkTargetIsReturnedAsReceived) {
  RequestInfo info;
  info.request_id = "rid";
  auto out = parse_get_symlink(answer("", {{"x-kiv-symlink-target", "a%20b"},
                                           {"x-kiv-version-id", "v1"},
                                           {"etag", "\"e\""},
                                           {"last-modified", "Tue, 02 Jan 2024 03:04:05 GMT"}}),
                               info);
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(out->symlink_target_key, "a%20b");
  EXPECT_EQ(out->symlink_target_bucket, "");
  EXPECT_EQ(out->version_id, "v1");
  EXPECT_EQ(out->etag, "\"e\"");
  EXPECT_TRUE(out->last_modified);
  EXPECT_EQ(out->request_info.request_id, "rid");

  // Without the header the call succeeds and the date stays unset.
  EXPECT_FALSE(parse_get_symlink(answer("", {}), RequestInfo{})->last_modified);
  // The date form used in JSON copy bodies is refused in this header, and the message repeats the
  // text.
  auto bad =
      parse_get_symlink(answer("", {{"last-modified", "2024-01-02T03:04:05Z"}}), RequestInfo{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().client()->message, "parse date time error with input 2024-01-02T03:04:05Z");
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::object
