/*
 * Feeds hand-made core records to the map builders and reads the resulting Java objects back
 * through the fixture's helpers. Exact map sizes are checked beside single keys, so an extra key
 * fails a test just as a missing one does. The last test takes away the shared JDK method cache to
 * reach the failure path.
 */
#include "kivnativeclient_jni/kiv_client/operation_maps.h"

#include <gtest/gtest.h>

#include "kivnativeclient_jni/kiv_client/test_jvm.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

using namespace kivnativeclient_core;

// Adds exactly two keys, requestId and statusCode, to each map built with it; the header gets no
// key. The expected sizes below count on those two.
const UniRequestInfo kInfo{
    .request_id = "req", .header = {{"x-kiv-request-id", "req"}}, .status_code = 200};

// One millisecond is 1000000 nanoseconds. The present-day times used here come to about 1.7e18,
// within the signed 64-bit limit of about 9.2e18.
UtcTime at_millis(std::int64_t millis) { return platform::time::from_unix_nanos(millis * 1000000); }

class OperationMapsTest : public testing::JvmTest {};

TEST_F(OperationMapsTest, LookupMapsForMissingFileAndFolder) {
  auto missing = build_lookup_map(env_, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(text_of(*missing), "{found=false}");

  // The values sit at edges: the largest 64-bit CRC must print unsigned and not as -1, and the
  // CRC-32C text has a sign and leading zeros that must disappear.
  PathStatus file{.bucket = "b",
                  .key = "a.txt",
                  .etag = "e",
                  .crc32c = "+0012",
                  .size = 5,
                  .crc64 = 18446744073709551615u,
                  .last_modified = at_millis(1714979289120),
                  .is_file = true};
  auto found = build_lookup_map(env_, file);
  ASSERT_TRUE(found);
  EXPECT_EQ(text_of(map_get(*found, "found")), "true");
  EXPECT_EQ(text_of(map_get(*found, "isFile")), "true");
  // The value 5 would also fit an Integer, but a Java cast to Long fails on one, so the class
  // itself is checked.
  EXPECT_EQ(class_name(map_get(*found, "size")), "java.lang.Long");
  EXPECT_EQ(text_of(map_get(*found, "crc64")), "18446744073709551615");
  EXPECT_EQ(text_of(map_get(*found, "crc32c")), "12");
  EXPECT_EQ(text_of(map_get(*found, "lastModified")), "2024-05-06T07:08:09.120+00:00");
  EXPECT_FALSE(map_has(*found, "requestId"));
  // Six keys for found, bucket, key, etag, size and isFile, four for the two checksums and their
  // flags, and one for the time.
  EXPECT_EQ(map_size(*found), 11);

  // A folder has neither checksum values nor a time. Its two flags remain, so 11 keys shrink to 8.
  PathStatus folder{.bucket = "b", .key = "dir/", .is_file = false};
  auto dir = build_lookup_map(env_, folder);
  ASSERT_TRUE(dir);
  EXPECT_EQ(text_of(map_get(*dir, "isFile")), "false");
  EXPECT_EQ(text_of(map_get(*dir, "hasCrc64")), "false");
  EXPECT_EQ(text_of(map_get(*dir, "hasCrc32c")), "false");
  EXPECT_FALSE(map_has(*dir, "lastModified"));
  EXPECT_EQ(map_size(*dir), 8);

  // Only the checksum changes from the record that passed above, so it alone can cause the
  // failure.
  file.crc32c = "x1";
  auto bad = build_lookup_map(env_, file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "checksum crc32c must be an unsigned decimal value: x1");
}

TEST_F(OperationMapsTest, BucketTagAndSymlinkMaps) {
  UniHeadBucketOutput bucket{.name = "b",
                             .creation_date = "",
                             .az_redundancy = "single-az",
                             .bucket_type = "fns",
                             .project_name = "p",
                             .request_info = kInfo};
  auto head = build_head_bucket_map(env_, bucket);
  ASSERT_TRUE(head);
  EXPECT_EQ(text_of(map_get(*head, "creationDate")), "");
  EXPECT_EQ(text_of(map_get(*head, "azRedundancy")), "single-az");
  EXPECT_EQ(text_of(map_get(*head, "bucketType")), "fns");
  EXPECT_EQ(text_of(map_get(*head, "statusCode")), "200");
  // Five bucket keys and the two request keys.
  EXPECT_EQ(map_size(*head), 7);

  auto tags = build_object_tags_map(env_, {.tags = {{"k", "v"}, {"e", ""}}, .request_info = kInfo});
  ASSERT_TRUE(tags);
  EXPECT_EQ(class_name(map_get(*tags, "tags")), "java.util.HashMap");
  // HashMap order, not insertion order: "e" hashes to 101 and "k" to 107, which fall in slots 5
  // and 11 of a 16-slot table.
  EXPECT_EQ(text_of(map_get(*tags, "tags")), "{e=, k=v}");
  EXPECT_EQ(map_size(*tags), 3);
  auto no_tags = build_object_tags_map(env_, {.request_info = kInfo});
  EXPECT_EQ(text_of(map_get(no_tags.value(), "tags")), "{}");

  auto put = build_request_info_map(env_, kInfo);
  // The whole map is compared, which also shows that the response header is not copied into it.
  EXPECT_EQ(text_of(put.value()), "{requestId=req, statusCode=200}");

  UniGetSymlinkOutput link{.target_bucket = "", .target_key = "t", .request_info = kInfo};
  auto without_time = build_symlink_map(env_, link);
  ASSERT_TRUE(without_time);
  EXPECT_EQ(text_of(map_get(*without_time, "targetBucket")), "");
  EXPECT_FALSE(map_has(*without_time, "lastModified"));
  EXPECT_EQ(map_size(*without_time), 4);
  // A time with zero milliseconds prints without a fraction, unlike the .120 of the lookup test.
  link.last_modified = at_millis(1714979289000);
  auto with_time = build_symlink_map(env_, link);
  EXPECT_EQ(text_of(map_get(with_time.value(), "lastModified")), "2024-05-06T07:08:09+00:00");
}

TEST_F(OperationMapsTest, MultipartMaps) {
  auto created = build_upload_id_map(env_, {.upload_id = "u1", .request_info = kInfo});
  EXPECT_EQ(text_of(map_get(created.value(), "uploadId")), "u1");
  EXPECT_EQ(map_size(created.value()), 3);

  auto copied =
      build_upload_part_copy_map(env_, {.etag = "e", .part_number = 2, .request_info = kInfo});
  ASSERT_TRUE(copied);
  EXPECT_EQ(class_name(map_get(*copied, "partNumber")), "java.lang.Long");
  EXPECT_EQ(map_size(*copied), 4);

  // A CRC-64 of 0 must still count as present, while the unset CRC-32C must not.
  UniCompleteMultipartUploadOutput completed{.etag = "e", .crc64 = 0, .request_info = kInfo};
  auto without = build_complete_upload_map(env_, completed);
  ASSERT_TRUE(without);
  EXPECT_EQ(text_of(map_get(*without, "hasCrc64")), "true");
  EXPECT_EQ(text_of(map_get(*without, "crc64")), "0");
  EXPECT_EQ(text_of(map_get(*without, "hasCrc32c")), "false");
  EXPECT_EQ(map_size(*without), 6);
  // The largest 32-bit value, which would print as -1 if it passed through a signed Java int.
  completed.crc32c = 4294967295u;
  auto with = build_complete_upload_map(env_, completed);
  EXPECT_EQ(text_of(map_get(with.value(), "crc32c")), "4294967295");
}

TEST_F(OperationMapsTest, ListingMaps) {
  // The first object has a storage class and the second does not, and only one prefix has a time,
  // so a single page covers both the present and the absent form. That time is 0, which must
  // appear as 1970 and not be taken for a missing value.
  UniListObjectsOutput page{
      .objects = {UniObject{.bucket = "b",
                            .key = "a",
                            .object_type = "Normal",
                            .size = 1,
                            .storage_class = orv_kiv_sdk::StorageClass::Ia},
                  UniObject{.bucket = "b", .key = "c"}},
      .common_prefixes = {UniCommonPrefix{.prefix = "d/"},
                          UniCommonPrefix{.prefix = "e/", .last_modified = at_millis(0)}},
      .next_continuation_token = "t",
      .is_truncated = true,
      .request_info = kInfo};
  auto listed = build_list_objects_map(env_, page);
  ASSERT_TRUE(listed);
  jobject objects = map_get(*listed, "objects");
  ASSERT_EQ(list_size(objects), 2);
  EXPECT_EQ(text_of(map_get(list_get(objects, 0), "storageClass")), "IA");
  EXPECT_FALSE(map_has(list_get(objects, 1), "storageClass"));
  // The request keys belong to the page, not to its entries.
  EXPECT_FALSE(map_has(list_get(objects, 0), "requestId"));
  EXPECT_EQ(text_of(map_get(*listed, "commonPrefixes")),
            "[{prefix=d/}, {prefix=e/, lastModified=1970-01-01T00:00:00+00:00}]");
  EXPECT_EQ(text_of(map_get(*listed, "isTruncated")), "true");
  EXPECT_EQ(text_of(map_get(*listed, "nextContinuationToken")), "t");
  EXPECT_EQ(map_size(*listed), 6);

  // An empty page still gives empty lists and an empty token, so a Java reader can loop without a
  // null check.
  auto empty = build_list_objects_map(env_, UniListObjectsOutput{.request_info = kInfo});
  ASSERT_TRUE(empty);
  EXPECT_EQ(text_of(map_get(*empty, "objects")), "[]");
  EXPECT_EQ(text_of(map_get(*empty, "commonPrefixes")), "[]");
  EXPECT_EQ(text_of(map_get(*empty, "nextContinuationToken")), "");

  UniListMultipartUploadsOutput uploads{.uploads = {{"k1", "u1"}, {"k2", "u2"}},
                                        .next_key_marker = "k2",
                                        .next_upload_id_marker = "u2",
                                        .request_info = kInfo};
  auto listed_uploads = build_list_uploads_map(env_, uploads);
  ASSERT_TRUE(listed_uploads);
  // The builder enters key before uploadId; the printed order is the HashMap's own.
  EXPECT_EQ(text_of(map_get(*listed_uploads, "uploads")),
            "[{uploadId=u1, key=k1}, {uploadId=u2, key=k2}]");
  EXPECT_EQ(text_of(map_get(*listed_uploads, "isTruncated")), "false");
  EXPECT_EQ(map_size(*listed_uploads), 6);
}

TEST_F(OperationMapsTest, MissingCacheFailsWithoutAMap) {
  auto cache = current_jdk_method_cache();
  clear_jdk_method_cache();
  auto listed = build_list_objects_map(env_, UniListObjectsOutput{});
  // Restored before the first assertion: a failing ASSERT leaves the test at once and would
  // otherwise leave the cache cleared for later tests.
  store_jdk_method_cache(cache);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "Null pointer in JDK method cache is not initialized");
}

}  // namespace
}  // namespace kivnativeclient_jni::kiv_client
