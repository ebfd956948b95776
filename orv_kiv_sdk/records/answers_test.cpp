// Batch delete, tagging, bucket listing and multipart creation answers.
#include <gtest/gtest.h>

#include "orv_kiv_sdk/records/buckets.h"
#include "orv_kiv_sdk/records/create_multipart.h"
#include "orv_kiv_sdk/records/delete_objects.h"
#include "orv_kiv_sdk/records/tagging.h"
#include "platform/json/testing/error_of.h"

namespace orv_kiv_sdk {
namespace {

using platform::json::test_support::error_of;

// An empty object is a valid answer for these four types. Absent members keep the initial values
// their structs give them, so the result equals a default-constructed output.
TEST(PublicAnswers, EmptyObjectsGiveDefaults) {
  EXPECT_EQ(*DeleteMultiObjectsOutput::from_json("{}"), DeleteMultiObjectsOutput{});
  EXPECT_EQ(*GetObjectTaggingOutput::from_json("{}"), GetObjectTaggingOutput{});
  EXPECT_EQ(*ListBucketsOutput::from_json("{}"), ListBucketsOutput{});
  EXPECT_EQ(*CreateMultipartUploadOutput::from_json("{}"), CreateMultipartUploadOutput{});
}

TEST(PublicAnswers, BatchDelete) {
  auto r = DeleteMultiObjectsOutput::from_json(R"({
    "Deleted": [{"Key": "a", "VersionId": "v", "DeleteMarker": true, "DeleteMarkerVersionId": "m"},
                {"Key": "b"}],
    "Error": [{"Key": "c", "VersionId": "", "Code": "AccessDenied", "Message": "no"}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->deleted.size(), 2u);
  EXPECT_EQ(r->deleted[0], (Deleted{"a", "v", true, "m"}));
  // This entry sends only its key, so the marker stays false and both version texts stay empty.
  EXPECT_EQ(r->deleted[1], (Deleted{.key = "b"}));
  EXPECT_EQ(r->error.at(0), (DeleteError{"c", "", "AccessDenied", "no"}));
  // DeleteMarker takes a JSON boolean and nothing else. The text "true" and an explicit null both
  // fail; leaving the member out is how a body gets false.
  EXPECT_EQ(error_of<DeleteMultiObjectsOutput>(R"({"Deleted": [{"DeleteMarker": "true"}]})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(error_of<DeleteMultiObjectsOutput>(R"({"Deleted": [{"DeleteMarker": null}]})"),
            "invalid type: null, expected a boolean");
  // A list may be absent, which gives an empty vector, but it may not be null.
  EXPECT_EQ(error_of<DeleteMultiObjectsOutput>(R"({"Error": null})"),
            "invalid type: null, expected a sequence");
  // Records may also come as arrays, with members taken by position. Here the outer array is the
  // output, its first element is the Deleted list, and that list holds one record whose first
  // member is Key.
  EXPECT_EQ(DeleteMultiObjectsOutput::from_json(R"([[["k"]]])")->deleted.at(0).key, "k");
}

TEST(PublicAnswers, TagSet) {
  // Unknown members are skipped on both levels: Extra inside a tag and Other beside Tags.
  auto r = GetObjectTaggingOutput::from_json(R"({"TagSet": {"Tags": [
      {"Key": "a", "Value": "1", "Extra": 5}, {"Key": "b", "Value": "2"}], "Other": 1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag_set, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  // A tag set of the wrong shape reads as no tags instead of failing. That covers null, a number,
  // an array, and an object whose Tags is absent, null or text. The last body passes the null by
  // position.
  for (std::string_view empty :
       {R"({"TagSet": null})", R"({"TagSet": {}})", R"({"TagSet": {"Other": []}})",
        R"({"TagSet": {"Tags": null}})", R"({"TagSet": {"Tags": "x"}})", R"({"TagSet": 5})",
        R"({"TagSet": [1]})", R"([null])"}) {
    auto res = GetObjectTaggingOutput::from_json(empty);
    ASSERT_TRUE(res) << empty;
    EXPECT_TRUE(res->tag_set.empty()) << empty;
  }
  // Inside the tag set a repeated Tags key replaces the earlier list, so only b is left. A
  // repeated TagSet, one level up, is an error instead, as checked below.
  EXPECT_EQ(
      GetObjectTaggingOutput::from_json(
          R"({"TagSet": {"Tags": [{"Key": "a", "Value": "1"}], "Tags": [{"Key": "b", "Value": "2"}]}})")
          ->tag_set,
      (std::vector<Tag>{{"b", "2"}}));
  // The answer is given by position here while the tag set inside it is still an object, so the
  // two forms can be mixed.
  EXPECT_EQ(
      GetObjectTaggingOutput::from_json(R"([{"Tags": [{"Key": "a", "Value": "1"}]}])")->tag_set,
      (std::vector<Tag>{{"a", "1"}}));
  // Elements without text "Key" and "Value" are left out.
  EXPECT_EQ(
      GetObjectTaggingOutput::from_json(
          R"({"TagSet": {"Tags": [{"Key": "a"}, null, 5, {"Key": 1, "Value": "x"}, {"Key": "k", "Value": "v"}]}})")
          ->tag_set,
      (std::vector<Tag>{{"k", "v"}}));
  // The answer itself is strict where its tag set is lenient. An empty array is refused because
  // the one element is required in this form, while an empty object is accepted.
  EXPECT_EQ(error_of<GetObjectTaggingOutput>("[]"),
            "invalid length 0, expected struct GetObjectTaggingOutput with 1 element");
  EXPECT_EQ(error_of<GetObjectTaggingOutput>("[null, 1]"), "trailing characters");
  // The leniency is about shape, not syntax: a broken literal inside the tag set still fails the
  // whole body.
  EXPECT_EQ(error_of<GetObjectTaggingOutput>(R"({"TagSet": nul})"), "expected ident");
  EXPECT_EQ(error_of<GetObjectTaggingOutput>(R"({"TagSet": null, "TagSet": null})"),
            "duplicate field `TagSet`");
  EXPECT_EQ(error_of<GetObjectTaggingOutput>("5"),
            "invalid type: integer `5`, expected struct GetObjectTaggingOutput");
  // The whole tag set counts against the nesting budget.
  auto deep = [](int n) {
    return R"({"TagSet": )" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  // The outer object takes one level itself, so 126 arrays make 127 levels and pass, while 127
  // arrays make 128 and go over the limit. The arrays that pass are still no valid tag set, yet
  // that is not an error.
  EXPECT_EQ(error_of<GetObjectTaggingOutput>(deep(126)), "ok");
  EXPECT_EQ(error_of<GetObjectTaggingOutput>(deep(127)), "recursion limit exceeded");
}

TEST(PublicAnswers, Buckets) {
  // The third bucket writes its type as an object with the variant name as its key and null as its
  // value. This reads the same as the plain text "hns".
  auto r = ListBucketsOutput::from_json(R"({"Buckets": [
      {"CreationDate": "2024-01-01T00:00:00Z", "Name": "a", "Location": "r1",
       "ExtranetEndpoint": "x", "IntranetEndpoint": "i", "ProjectName": "p", "BucketType": "hns"},
      {"Name": "b"}, {"BucketType": {"hns": null}}],
    "Owner": {"ID": "o"}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->buckets[0].bucket_type, BucketType::Hns);
  EXPECT_EQ(r->buckets[0].creation_date, "2024-01-01T00:00:00Z");
  // This bucket sends no type, so the struct's initial Fns stays.
  EXPECT_EQ(r->buckets[1].bucket_type, BucketType::Fns);
  EXPECT_EQ(r->buckets[2].bucket_type, BucketType::Hns);
  EXPECT_EQ(r->owner.id, "o");
  // Variant names are matched with case, so "HNS" is unknown and the whole answer fails, not just
  // that bucket.
  EXPECT_EQ(error_of<ListBucketsOutput>(R"({"Buckets": [{"BucketType": "HNS"}]})"),
            "unknown variant `HNS`, expected `fns` or `hns`");
  EXPECT_EQ(error_of<ListBucketsOutput>(R"({"Buckets": [{"BucketType": null}]})"),
            "expected value");
  EXPECT_EQ(error_of<ListBucketsOutput>(R"({"Owner": null})"),
            "invalid type: null, expected struct Owner");
  EXPECT_EQ(error_of<ListBucketsOutput>(R"({"Buckets": null})"),
            "invalid type: null, expected a sequence");
}

TEST(PublicAnswers, CreateMultipart) {
  auto r =
      CreateMultipartUploadOutput::from_json(R"({"Bucket": "b", "Key": "k", "UploadId": "u"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CreateMultipartUploadOutput{.bucket = "b", .key = "k", .upload_id = "u"}));
  // EncodingType is the fourth element because positions follow the reader's key table, not the
  // order of the struct's members.
  EXPECT_EQ(CreateMultipartUploadOutput::from_json(R"(["b", "k", "u", "url"])")->encoding_type,
            "url");
  // Four keys are known, so a fifth element is an error, whereas an unknown key in an object is
  // skipped.
  EXPECT_EQ(error_of<CreateMultipartUploadOutput>(R"(["b", "k", "u", "url", 1])"),
            "trailing characters");
}

}  // namespace
}  // namespace orv_kiv_sdk
