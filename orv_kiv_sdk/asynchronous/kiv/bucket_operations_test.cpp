/*
 * Tests the bucket operations at two levels. The first tests go through a client and an emulated
 * service, and check results together with the journal of requests sent. The later ones call the
 * request builders and answer parsers directly, with inputs and responses made by hand, to pin
 * down the exact headers and the treatment of odd answers.
 */
#include "orv_kiv_sdk/asynchronous/kiv/bucket_operations.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "orv_kiv_sdk/asynchronous/bucket/bucket_requests.h"
#include "orv_kiv_sdk/asynchronous/kiv/bucket_info_cache.h"
#include "orv_kiv_sdk/asynchronous/object/testing_response.h"
#include "orv_kiv_sdk/testing/emulator_client.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

namespace http = platform::http;
using test_support::EmulatorClient;

bool lists(const ListBucketsOutput& out, std::string_view name) {
  return std::any_of(out.buckets.begin(), out.buckets.end(),
                     [&](const ListedBucket& b) { return b.name == name; });
}

TEST(BucketOperationsTest, CreateListAndDelete) {
  EmulatorClient env;
  CreateBucketInput create;
  // The blanks around the name are deliberate: the head request below and the journal both use the
  // trimmed name.
  create.bucket = "  fresh-bucket ";
  create.bucket_type = BucketType::Hns;
  create.storage_class = StorageClass::Ia;
  create.az_redundancy = AzRedundancy::MultiAz;
  auto created = env.run(create_bucket(env.client(), create));
  ASSERT_TRUE(created) << created.error().format_message();
  EXPECT_EQ(created->request_info.status_code, 200);

  HeadBucketInput head;
  head.bucket = "fresh-bucket";
  // Reads the settings back from the service, which shows that the three optional fields of the
  // create request arrived.
  auto info = env.run(head_bucket(env.client(), head));
  ASSERT_TRUE(info) << info.error().format_message();
  EXPECT_EQ(info->bucket_type, BucketType::Hns);
  EXPECT_EQ(info->storage_class, StorageClass::Ia);
  EXPECT_EQ(info->az_redundancy, AzRedundancy::MultiAz);

  ListBucketsInput list;
  auto listed = env.run(list_buckets(env.client(), list));
  ASSERT_TRUE(listed) << listed.error().format_message();
  EXPECT_TRUE(lists(*listed, "fresh-bucket"));
  // The listing is not tied to one bucket, so the emulator's own bucket appears next to the new
  // one.
  EXPECT_TRUE(lists(*listed, env.bucket()));
  EXPECT_FALSE(listed->request_info.request_id.empty());

  DeleteBucketInput remove;
  remove.bucket = "fresh-bucket";
  auto deleted = env.run(delete_bucket(env.client(), remove));
  ASSERT_TRUE(deleted) << deleted.error().format_message();
  // The same input serves a second listing, which has to reflect the deletion.
  auto after = env.run(list_buckets(env.client(), list));
  ASSERT_TRUE(after);
  EXPECT_FALSE(lists(*after, "fresh-bucket"));

  const auto journal = env.journal();
  // Create, head, list, delete and list again: one request each, with nothing resent.
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[0].operation, "CreateBucket");
  EXPECT_EQ(journal[0].bucket, "fresh-bucket");
  EXPECT_EQ(journal[2].operation, "ListBuckets");
  EXPECT_EQ(journal[3].operation, "DeleteBucket");
}

TEST(BucketOperationsTest, CreateAndDeleteAreNotResentAfter408ButListIs) {
  EmulatorClient env;
  // Each rule hits only the first request of its operation, so a resent request would succeed and
  // show up as a second journal entry.
  env.add_fault("op=CreateBucket,nth=1,action=status,status=408");
  env.add_fault("op=DeleteBucket,nth=1,action=status,status=408");
  env.add_fault("op=ListBuckets,nth=1,action=status,status=408");
  CreateBucketInput create;
  create.bucket = "other-bucket";
  auto created = env.run(create_bucket(env.client(), create));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().server()->status_code, 408);
  DeleteBucketInput remove;
  remove.bucket = env.bucket();
  EXPECT_FALSE(env.run(delete_bucket(env.client(), remove)));
  ListBucketsInput list;
  // The first listing gets the 408 and the resent one succeeds, which accounts for the two entries
  // counted below.
  EXPECT_TRUE(env.run(list_buckets(env.client(), list)));
  EXPECT_EQ(env.journal_of("CreateBucket").size(), 1u);
  EXPECT_EQ(env.journal_of("DeleteBucket").size(), 1u);
  EXPECT_EQ(env.journal_of("ListBuckets").size(), 2u);
}

TEST(BucketOperationsTest, InvalidBucketNameSendsNothing) {
  EmulatorClient env;
  CreateBucketInput create;
  // The client itself rejects this name, so the error is a client error and the journal stays
  // empty.
  create.bucket = "Bad_Name";
  auto created = env.run(create_bucket(env.client(), create));
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is_client());
  EXPECT_TRUE(env.journal().empty());
}

// Calls the builders without a client, so the name check does not run here and the short name "b1"
// is fine.
TEST(BucketRequestsTest, HeadersOnlyForWhatIsSet) {
  CreateBucketInput bare;
  bare.bucket = " b1 ";
  auto plain = bucket::create_bucket_request(bare);
  // Trimming happens in the builder, not only on the way through the client.
  EXPECT_EQ(plain.bucket, "b1");
  EXPECT_EQ(plain.method, HttpMethod::Put);
  EXPECT_TRUE(plain.header.empty());
  EXPECT_FALSE(plain.query);

  CreateBucketInput full = bare;
  full.acl = CannedAcl::PublicRead;
  full.grant_read = "id=1";
  full.storage_class = StorageClass::ArchiveFr;
  full.az_redundancy = AzRedundancy::MultiAz;
  full.project_name = "p";
  full.tagging = "a=b";
  full.bucket_type = BucketType::Fns;
  // Seven fields are set and seven headers expected. Comparing whole maps also catches a header
  // sent for a field left unset.
  const RequestStringMap expected{
      {"x-kiv-acl", "public-read"},          {"x-kiv-grant-read", "id=1"},
      {"x-kiv-storage-class", "ARCHIVE_FR"}, {"x-kiv-az-redundancy", "multi-az"},
      {"x-kiv-project-name", "p"},           {"x-kiv-tagging", "a=b"},
      {"x-kiv-bucket-type", "fns"}};
  EXPECT_EQ(bucket::create_bucket_request(full).header, expected);

  ListBucketsInput list;
  auto listing = bucket::list_buckets_request(list);
  // A listing names no bucket, and without filters it carries no headers either.
  EXPECT_TRUE(listing.bucket.empty());
  EXPECT_TRUE(listing.header.empty());
  list.project_name = "p";
  list.bucket_type = BucketType::Hns;
  EXPECT_EQ(bucket::list_buckets_request(list).header,
            (RequestStringMap{{"x-kiv-project-name", "p"}, {"x-kiv-bucket-type", "hns"}}));
}

using BucketOutputsTest = object::testing_response::ReaderTest;

// A value in the wrong letter case is treated like a missing header: the field stays empty and the
// answer as a whole still succeeds.
TEST_F(BucketOutputsTest, HeadBucketKindsMatchExactly) {
  // The headers of one answer and what each of the three fields should become; nullopt means the
  // value was not recognised or not sent.
  struct Case {
    http::Headers headers;
    std::optional<AzRedundancy> redundancy;
    std::optional<StorageClass> storage_class;
    std::optional<BucketType> type;
  };
  const Case cases[] = {
      {{{"x-kiv-az-redundancy", "multi-az"},
        {"x-kiv-storage-class", "STANDARD"},
        {"x-kiv-bucket-type", "hns"}},
       AzRedundancy::MultiAz,
       StorageClass::Standard,
       BucketType::Hns},
      {{{"x-kiv-az-redundancy", "MULTI-AZ"},
        {"x-kiv-storage-class", "standard"},
        {"x-kiv-bucket-type", "HNS"}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    DocumentRequest request;
    auto out = run(bucket::head_bucket_output(
        request, object::testing_response::answer("", c.headers), RequestInfo{}, {}));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->az_redundancy, c.redundancy);
    EXPECT_EQ(out->storage_class, c.storage_class);
    EXPECT_EQ(out->bucket_type, c.type);
    // None of the rows sends a region, which leaves an empty string and not an error.
    EXPECT_TRUE(out->region.empty());
  }
}

TEST_F(BucketOutputsTest, ListBucketsRefusesBadBodies) {
  // Feeds a body straight to the parser, with a request id set so that the test can see it carried
  // into the output.
  auto parse = [&](std::string body) {
    DocumentRequest request;
    RequestInfo info;
    info.request_id = "rid";
    return run(bucket::list_buckets_output(
        request, object::testing_response::answer(std::move(body)), std::move(info), {}));
  };
  // A missing "Buckets" member is no error; it reads as an empty list.
  auto empty_object = parse("{}");
  ASSERT_TRUE(empty_object) << empty_object.error().format_message();
  EXPECT_TRUE(empty_object->buckets.empty());
  EXPECT_EQ(empty_object->request_info.request_id, "rid");
  // In turn: no body at all, a bucket type in the wrong letter case, and text after a complete
  // object. Unlike in the HeadBucket headers, an unknown type here fails the whole answer.
  for (std::string bad : {"", "{\"Buckets\":[{\"BucketType\":\"HNS\"}]}", "{} x"}) {
    auto out = parse(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().client()->message, "parse json error") << bad;
  }
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::kiv
