/*
 * Calls trans on hand-filled inputs and compares method, headers, query and body with what is
 * expected, without sending anything. Most tests reuse one input and change it step by step, so
 * later expectations include the fields set earlier. ElementsAre also pins the complete set of
 * entries, in key order, so an unexpected extra header or parameter fails the test.
 */
#include "orv_kiv_sdk/multipart/lifecycle_inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orv_kiv_sdk/testing/request_inputs.h"

namespace orv_kiv_sdk {
namespace {

using test_support::message_of;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// A default configuration suffices, as no test here varies its flags.
const config::ClientConfig kConfig{};

TEST(CreateMultipartUploadTransTest, UploadsQueryAndHeaders) {
  CreateMultipartUploadInput input;
  input.bucket = "bkt";
  input.key = "k";
  auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, HttpMethod::Post);
  EXPECT_THAT(*request->query, ElementsAre(Pair("uploads", "")));
  // An input with only bucket and key must add no headers: the unset defaults stay silent.
  EXPECT_THAT(request->header, IsEmpty());

  input.encoding_type = "url";
  // Zero is the smallest value that counts as set, so it must appear as "0" below.
  input.object_expires = 0;
  input.forbid_overwrite = true;
  input.tagging = "t=1";
  input.storage_class = StorageClass::Archive;
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_THAT(*request->query, ElementsAre(Pair("encoding-type", "url"), Pair("uploads", "")));
  EXPECT_THAT(request->header,
              ElementsAre(Pair("x-kiv-forbid-overwrite", "true"), Pair("x-kiv-object-expires", "0"),
                          Pair("x-kiv-storage-class", "ARCHIVE"), Pair("x-kiv-tagging", "t=1")));

  // The customer key itself is also missing here, yet the expected message is the conflict, so
  // that check must come before the one for the key.
  input.server_side_encryption = "AES256";
  input.ssec_algorithm = "AES256";
  EXPECT_EQ(message_of(input.trans(kConfig)), "both ssec and server side encryption are set");
}

// Parts arrive as 3, 1, 2, -1 and must leave as -1, 1, 2, 3. The negative number and the empty
// ETag show that trans passes part values through without judging them, and the quotes inside an
// ETag must be escaped in the JSON.
TEST(CompleteMultipartUploadTransTest, SortedDocumentLeavesTheInputAlone) {
  CompleteMultipartUploadInput input;
  input.bucket = "bkt";
  input.key = "k";
  input.upload_id = "u";
  input.parts = {{.part_number = 3, .etag = "e3"},
                 {.part_number = 1, .etag = "\"e1\""},
                 {.part_number = 2, .etag = "e2"},
                 {.part_number = -1, .etag = ""}};
  input.callback = "cb";
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  const std::string document =
      R"({"Parts":[{"PartNumber":-1,"ETag":""},{"PartNumber":1,"ETag":"\"e1\""},)"
      R"({"PartNumber":2,"ETag":"e2"},{"PartNumber":3,"ETag":"e3"}]})";
  ASSERT_TRUE(request->body.has_value());
  EXPECT_EQ(request->body->view(), document);
  // Content-Length counts the bytes of the document, and the exact match also proves that no MD5
  // header is added.
  EXPECT_THAT(request->header, ElementsAre(Pair("Content-Length", std::to_string(document.size())),
                                           Pair("x-kiv-callback", "cb")));
  EXPECT_THAT(*request->query, ElementsAre(Pair("uploadId", "u")));
  // The first entry is still number 3, so sorting did not touch the caller's list.
  EXPECT_EQ(input.parts[0].part_number, 3);
}

// Part 2 occurs twice, with "b" before "a". The expected order b, a is neither sorted by ETag nor
// reversed, so an unstable sort or an added tie-break on the ETag could be noticed.
TEST(CompleteMultipartUploadTransTest, EqualNumbersKeepTheirOrder) {
  CompleteMultipartUploadInput input;
  input.bucket = "bkt";
  input.key = "k";
  input.upload_id = "u";
  input.parts = {{.part_number = 2, .etag = "b"},
                 {.part_number = 1, .etag = "x"},
                 {.part_number = 2, .etag = "a"}};
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->body->view(),
            R"({"Parts":[{"PartNumber":1,"ETag":"x"},{"PartNumber":2,"ETag":"b"},)"
            R"({"PartNumber":2,"ETag":"a"}]})");
}

TEST(CompleteMultipartUploadTransTest, CompleteAllAndChecks) {
  CompleteMultipartUploadInput input;
  input.bucket = "bkt";
  input.key = "k";
  // The upload id is empty too; the expected message fixes that parts are checked first.
  EXPECT_EQ(message_of(input.trans(kConfig)), "empty parts for complete multipart upload");
  // Lifts the demand for parts but not the one for the upload id.
  input.complete_all = true;
  EXPECT_EQ(message_of(input.trans(kConfig)), "empty upload id");
  input.upload_id = "u";
  // Filled on purpose: with complete_all set, the part must not produce a body or a
  // Content-Length.
  input.parts = {{.part_number = 1, .etag = "e"}};
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_FALSE(request->body.has_value());
  EXPECT_THAT(request->header, ElementsAre(Pair("x-kiv-complete-all", "yes")));
}

// The same input fails without an upload id and succeeds once it is set, with the id as the sole
// query parameter.
TEST(AbortMultipartUploadTransTest, UploadIdRequired) {
  AbortMultipartUploadInput input;
  input.bucket = "bkt";
  input.key = "k";
  EXPECT_EQ(message_of(input.trans(kConfig)), "empty upload id");
  input.upload_id = "u";
  const auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, HttpMethod::Delete);
  EXPECT_THAT(request->header, IsEmpty());
  EXPECT_THAT(*request->query, ElementsAre(Pair("uploadId", "u")));
}

TEST(ListMultipartUploadsTransTest, ListingParameters) {
  ListMultipartUploadsInput input;
  input.bucket = "bkt";
  auto request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  // The request is aimed at the bucket, so its object key stays empty.
  EXPECT_TRUE(request->key.empty());
  EXPECT_THAT(*request->query, ElementsAre(Pair("uploads", "")));
  // Zero must be sent, unlike the default of -1, which left the parameter out of the first
  // request.
  input.max_uploads = 0;
  input.upload_id_marker = "m";
  input.prefix = "p";
  request = input.trans(kConfig);
  ASSERT_TRUE(request.has_value());
  EXPECT_THAT(*request->query, ElementsAre(Pair("max-uploads", "0"), Pair("prefix", "p"),
                                           Pair("upload-id-marker", "m"), Pair("uploads", "")));
}

}  // namespace
}  // namespace orv_kiv_sdk
