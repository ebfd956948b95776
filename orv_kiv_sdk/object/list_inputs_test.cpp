/*
 * Checks the requests of the two listings and the batch delete without sending them. Queries are
 * compared whole and in key order, which also proves that unset fields add nothing. The delete
 * test compares the JSON text byte for byte, then derives the expected length and digest from that
 * same text.
 */
#include "orv_kiv_sdk/object/list_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orv_kiv_sdk/testing/request_inputs.h"

namespace orv_kiv_sdk {
namespace {

using test_support::md5_base64;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// Needed as an argument only, as these trans calls ignore the configuration.
const config::ClientConfig kConfig{};

// The first half fixes the entries sent without any option, the second sets options on the same
// input.
TEST(ListObjectsType2TransTest, DefaultsSendTwoEntries) {
  ListObjectsType2Input input;
  input.bucket = "bkt";
  auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, HttpMethod::Get);
  // An empty key is what makes the request address the bucket.
  EXPECT_TRUE(request->key.empty());
  EXPECT_THAT(request->header, IsEmpty());
  EXPECT_THAT(*request->query, ElementsAre(Pair("fetch-owner", "true"), Pair("list-type", "2")));

  input.prefix = "p/";
  input.delimiter = "/";
  input.continuation_token = "t";
  // Zero must be sent, which sets it apart from the default of -1.
  input.max_keys = 0;
  input.fetch_meta = true;
  input.fsx_list_meta = true;
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_THAT(request->header, ElementsAre(Pair("x-kiv-fsx-listmeta", "v1")));
  EXPECT_THAT(*request->query,
              ElementsAre(Pair("continuation-token", "t"), Pair("delimiter", "/"),
                          Pair("fetch-meta", "true"), Pair("fetch-owner", "true"),
                          Pair("list-type", "2"), Pair("max-keys", "0"), Pair("prefix", "p/")));
}

// The exact list also shows that neither "list-type" nor "fetch-owner" leaks in from the other
// listing.
TEST(ListObjectVersionsTransTest, VersionsAlwaysAndNoListType) {
  ListObjectVersionsInput input;
  input.bucket = "bkt";
  input.key_marker = "k";
  input.max_keys = 10;
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_THAT(*request->query,
              ElementsAre(Pair("key-marker", "k"), Pair("max-keys", "10"), Pair("versions", "")));
}

TEST(DeleteMultiObjectsTransTest, DocumentAndQuery) {
  DeleteMultiObjectsInput input;
  input.bucket = "bkt";
  // No objects have been added yet, so the call must fail before a document is written.
  const auto empty = input.trans(kConfig);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().client()->message, "empty objects for delete");

  // The first object has no version and must lack "VersionId"; the second key holds a quote and a
  // backslash to exercise escaping.
  input.objects = {{"a", ""}, {"b\"\\", "7"}};
  input.recursive = true;
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  const std::string document =
      R"({"Objects":[{"Key":"a"},{"Key":"b\"\\","VersionId":"7"}],"Quiet":false})";
  ASSERT_TRUE(request->body.has_value());
  EXPECT_EQ(request->body->view(), document);
  EXPECT_EQ(request->method, HttpMethod::Post);
  EXPECT_THAT(request->header, ElementsAre(Pair("Content-Length", std::to_string(document.size())),
                                           Pair("Content-MD5", md5_base64(document))));
  // "recursive" shows up here and not in the document above, while "delete" is present without
  // being asked for.
  EXPECT_THAT(*request->query, ElementsAre(Pair("delete", ""), Pair("recursive", "true")));
}

}  // namespace
}  // namespace orv_kiv_sdk
