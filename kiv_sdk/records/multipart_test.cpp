/*
 * Tests the decoders for both create answers and for the upload listing. Bodies are given as
 * objects and as arrays, and cover missing keys, near-miss spellings, nulls and wrong types.
 * Failures are compared by their full message, which includes the struct label from the decoder's
 * table.
 */
#include "kiv_sdk/records/multipart.h"

#include <gtest/gtest.h>

namespace kiv_sdk {
namespace {

TEST(KivMultipart, CreateAnswersInBothForms) {
  auto v4 = CreateMultipartUploadOutputSigV4::from_json(
      R"({"Bucket": "b", "Key": "k", "UploadId": "u"})");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (CreateMultipartUploadOutputSigV4{"b", "k", "u"}));
  // An empty object is valid: absent keys are not errors, so callers can receive an empty upload
  // id.
  EXPECT_EQ(*CreateMultipartUploadOutputSigV4::from_json("{}"), CreateMultipartUploadOutputSigV4{});

  auto v1 = CreateMultipartUploadOutputSigV1::from_json(
      R"({"success": 0, "payload": {"uploadID": "u"}})");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->payload.upload_id, "u");
  // "UploadId" belongs to the flat form; inside the envelope it is unknown and the id stays empty.
  EXPECT_EQ(CreateMultipartUploadOutputSigV1::from_json(R"({"payload": {"UploadId": "u"}})")
                ->payload.upload_id,
            "");
  auto only_success = CreateMultipartUploadOutputSigV1::from_json(R"({"success": 1})");
  ASSERT_TRUE(only_success);
  EXPECT_EQ(only_success->success, 1);
  EXPECT_EQ(CreateMultipartUploadOutputSigV1::from_json(R"({"payload": null})").error().message,
            "invalid type: null, expected struct CreateMultipartUploadOutput");
  // Both levels use the array form: the outer one is success then payload, the inner one holds
  // just the upload id.
  EXPECT_EQ(CreateMultipartUploadOutputSigV1::from_json(R"([0, ["u"]])")->payload.upload_id, "u");
}

TEST(KivMultipart, UploadListing) {
  // The second prefix is a one-element array and must decode like the object before it. "Uploads"
  // must be skipped without adding to the single "Upload" list.
  auto res = ListMultipartUploadsOutput::from_json(R"({
    "Bucket": "b", "Prefix": "p", "KeyMarker": "km", "UploadIdMarker": "um", "MaxUploads": 2,
    "Delimiter": "/", "IsTruncated": true, "NextKeyMarker": "nk", "NextUploadIdMarker": "nu",
    "CommonPrefixes": [{"Prefix": "p/a/"}, ["p/b/"]], "EncodingType": null,
    "Upload": [{"Key": "k", "UploadId": "u", "Owner": {"ID": "o"}, "StorageClass": "IA",
                "Initiated": null}, {"Key": "k2"}],
    "Uploads": [{"Key": "ignored"}]})");
  ASSERT_TRUE(res) << res.error().to_string();
  EXPECT_EQ(res->max_uploads, 2);
  EXPECT_TRUE(res->is_truncated);
  ASSERT_EQ(res->common_prefixes.size(), 2u);
  EXPECT_EQ(res->common_prefixes[1].prefix, "p/b/");
  EXPECT_FALSE(res->encoding_type);
  ASSERT_EQ(res->upload.size(), 2u);
  EXPECT_EQ(res->upload[0].owner.id, "o");
  EXPECT_EQ(res->upload[0].storage_class, "IA");
  EXPECT_FALSE(res->upload[0].initiated);
  // The entry has only a key, so its owner is the default one.
  EXPECT_EQ(res->upload[1].owner.id, "");

  EXPECT_EQ(*ListMultipartUploadsOutput::from_json("{}"), ListMultipartUploadsOutput{});
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // A missing list is fine, as the {} check above shows, but an explicit null is not. The bare 5
  // fails at the outermost record, so the message names the listing struct itself.
  const Case cases[] = {
      {R"({"Upload": null})", "invalid type: null, expected a sequence"},
      {R"({"CommonPrefixes": null})", "invalid type: null, expected a sequence"},
      {R"({"MaxUploads": "1000"})", "invalid type: string \"1000\", expected isize"},
      {R"({"MaxUploads": -1})", "ok"},
      {R"({"IsTruncated": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"Upload": [{"Owner": null}]})", "invalid type: null, expected struct Owner"},
      {"5", "invalid type: integer `5`, expected struct ListMultipartUploadsOutput"},
  };
  for (const Case& c : cases) {
    auto r = ListMultipartUploadsOutput::from_json(c.body);
    // Printing the body identifies the failing row, since the rows share this one line.
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.message) << c.body;
  }
}

}  // namespace
}  // namespace kiv_sdk
