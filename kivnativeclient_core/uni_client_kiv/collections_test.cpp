/*
 * Exercises the adapter's listing, deletion, tagging, bucket and multipart calls against an
 * emulator, checking both the returned values and the requests that went out. The fixture supplies
 * the adapter, the buckets and a journal of requests; a test clears the journal before a step when
 * it must count requests or show that none was sent. Calls are driven to completion through run,
 * and a result is asserted before it is dereferenced. Later steps in a test often rely on objects,
 * buckets or upload ids left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/uni_client_kiv/test_fixture.h"
#include "platform/crc/crc64.h"

namespace kivnativeclient_core {
namespace {

namespace fs = std::filesystem;
using platform::bytes::Bytes;
using test_support::message_of;

// Adds nothing to the shared fixture; the separate name groups these tests into their own suite.
class AdapterCollections : public test_support::AdapterFixture {};

// Follows continuation tokens until the listing ends, then compares the collected entries and the
// query of each request.
TEST_F(AdapterCollections, ListsPageByPageWithTokens) {
  // With prefix "p/" and delimiter "/", the key "q" falls outside the listing and "p/sub/4" is
  // folded into the common prefix "p/sub/".
  for (const char* key : {"p/1", "p/2", "p/3", "p/sub/4", "q"}) put(flat(), key, "x");
  clear_journal();
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;
  std::string token;
  int pages = 0;
  for (;;) {
    auto page = run(adapter_->list_objects(flat(), "p/", 2, "/", token, "", false));
    ASSERT_TRUE(page) << page.error().format_message();
    ++pages;
    for (const auto& object : page->objects) {
      EXPECT_EQ(object.bucket, flat());
      EXPECT_EQ(object.size, 1);
      EXPECT_EQ(object.crc64, platform::crc::crc64(std::string_view("x")));
      EXPECT_TRUE(object.last_modified);
      keys.push_back(object.key);
    }
    for (const auto& prefix : page->common_prefixes) prefixes.push_back(prefix.prefix);
    if (!page->is_truncated) break;
    // Going on with an empty token would ask for the first page again, so a truncated page must
    // bring one.
    ASSERT_FALSE(page->next_continuation_token.empty());
    token = page->next_continuation_token;
    // Bounds the loop, so a listing that stays truncated fails the test instead of hanging it.
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"p/1", "p/2", "p/3"}));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"p/sub/"}));
  // Keys and common prefixes both count towards the page size: p/1, p/2, p/3 and p/sub/ make four
  // entries, which at two a page gives two pages.
  EXPECT_EQ(pages, 2);
  const auto requests = journal_of("ListObjectsType2");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].target.find("max-keys=2"), std::string::npos);
  EXPECT_NE(requests[0].target.find("fetch-meta=true"), std::string::npos);
  // The first call has no token yet, and the parameter must then be left out altogether rather
  // than sent blank.
  EXPECT_EQ(requests[0].target.find("continuation-token"), std::string::npos);
  EXPECT_NE(requests[1].target.find("continuation-token="), std::string::npos);
  // The query asks for metadata even when the last argument is false; this header is what the
  // argument switches on, as the next listing shows.
  EXPECT_FALSE(platform::http::find_header(requests[0].headers, "x-kiv-fsx-listmeta"));

  // A limit of -1 means that max-keys is not sent, so the service picks the page size. Without
  // prefix or delimiter all five stored keys come back as objects, "q" and "p/sub/4" included.
  auto with_meta = run(adapter_->list_objects(flat(), "", -1, "", "", "", true));
  ASSERT_TRUE(with_meta) << with_meta.error().format_message();
  EXPECT_EQ(with_meta->objects.size(), 5u);
  EXPECT_EQ(last_header("ListObjectsType2", "x-kiv-fsx-listmeta"), "v1");
  // Looks at the newest entry because the journal still holds the two earlier pages, which did
  // carry max-keys.
  EXPECT_EQ(journal_of("ListObjectsType2").back().target.find("max-keys"), std::string::npos);
}

TEST_F(AdapterCollections, ListsVersionsAndUploads) {
  put(flat(), "v1", "a");
  auto versions = run(adapter_->list_versions(flat(), "", 100, "", "", ""));
  ASSERT_TRUE(versions) << versions.error().format_message();
  ASSERT_EQ(versions->versions.size(), 1u);
  EXPECT_EQ(versions->versions[0].key, "v1");
  EXPECT_EQ(versions->versions[0].bucket, flat());
  // The absent crc32c must stay an empty optional and not turn into zero, while the crc64 of the
  // one-byte body is filled in.
  EXPECT_FALSE(versions->versions[0].crc32c);
  EXPECT_EQ(versions->versions[0].crc64, platform::crc::crc64(std::string_view("a")));
  EXPECT_FALSE(versions->is_truncated);

  std::vector<std::string> ids;
  for (const char* key : {"u1", "u2", "u3"}) {
    auto created =
        run(adapter_->create_multipart_upload(flat(), key, WriteOptions{}, std::nullopt));
    ASSERT_TRUE(created) << created.error().format_message();
    ids.push_back(created->upload_id);
  }
  // Three uploads are open and the page size is two, so the first page holds u1 and u2 and reports
  // more to come.
  auto first = run(adapter_->list_multipart_uploads(flat(), "u", "", "", 2));
  ASSERT_TRUE(first) << first.error().format_message();
  ASSERT_EQ(first->uploads.size(), 2u);
  EXPECT_TRUE(first->is_truncated);
  EXPECT_EQ(first->uploads[0].key, "u1");
  // Both markers are passed back together, because one key may have several uploads open and the
  // key alone would not fix the position.
  auto second = run(adapter_->list_multipart_uploads(flat(), "u", first->next_key_marker,
                                                     first->next_upload_id_marker, 2));
  ASSERT_TRUE(second) << second.error().format_message();
  ASSERT_EQ(second->uploads.size(), 1u);
  EXPECT_EQ(second->uploads[0].key, "u3");
  // Comparing the id as well as the key shows that the entry is the third upload created above.
  EXPECT_EQ(second->uploads[0].upload_id, ids[2]);
}

// Covers a plain delete, a recursive folder delete, a batch and an empty batch.
TEST_F(AdapterCollections, DeletesOneAndMany) {
  for (const char* key : {"a", "b", "c"}) put(flat(), key, "x");
  // With no version, no condition and no recursion, the request must carry none of the matching
  // parameters or headers, which the next checks confirm one by one.
  auto deleted = run(adapter_->delete_object(flat(), "a", std::nullopt, std::nullopt, false));
  ASSERT_TRUE(deleted) << deleted.error().format_message();
  auto entries = journal_of("DeleteObject");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target.find("versionId"), std::string::npos);
  EXPECT_EQ(entries[0].target.find("skipTrash"), std::string::npos);
  EXPECT_FALSE(platform::http::find_header(entries[0].headers, "If-Match"));
  EXPECT_EQ(entries[0].target.find("recursive"), std::string::npos);
  put(hns(), "dir/", "");
  // Folder deletion runs in the hierarchical bucket, where the recursive flag has to reach the
  // query string.
  ASSERT_TRUE(run(adapter_->delete_object(hns(), "dir/", std::string(""), std::nullopt, true)));
  entries = journal_of("DeleteObject");
  EXPECT_NE(entries.back().target.find("recursive=true"), std::string::npos);
  EXPECT_EQ(entries.back().target.find("versionId"), std::string::npos);

  // One key was never stored. The test does not fix whether the service reports it as deleted or
  // as an error, so both lists are merged below and each key has to turn up exactly once.
  auto batch = run(adapter_->delete_multi_objects(flat(), {"b", "c", "missing"}));
  ASSERT_TRUE(batch) << batch.error().format_message();
  std::vector<std::string> keys;
  for (const auto& entry : batch->deleted) keys.push_back(entry.key);
  for (const auto& entry : batch->errors) keys.push_back(entry.key);
  // Sorting removes any dependence on the order of the answer and on which list held a key.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "c", "missing"}));
  EXPECT_FALSE(run(adapter_->head_object(flat(), "b", std::nullopt, std::nullopt)));

  clear_journal();
  auto empty = run(adapter_->delete_multi_objects(flat(), {}));
  // The adapter rejects an empty batch itself, and the empty journal proves that the service was
  // not asked.
  ASSERT_FALSE(empty);
  EXPECT_EQ(message_of(empty.error()), "empty objects for delete");
  EXPECT_EQ(journal_size(), 0u);
}

TEST_F(AdapterCollections, TagsRoundTrip) {
  put(flat(), "t", "x");
  // An object without tags is a success with an empty map, not an error; the read after the
  // deletion below expects the same.
  auto none = run(adapter_->get_object_tags(flat(), "t"));
  ASSERT_TRUE(none) << none.error().format_message();
  EXPECT_TRUE(none->tags.empty());
  ASSERT_TRUE(run(adapter_->put_object_tags(flat(), "t", {{"a", "1"}, {"b", "2"}})));
  auto tags = run(adapter_->get_object_tags(flat(), "t"));
  ASSERT_TRUE(tags) << tags.error().format_message();
  EXPECT_EQ(tags->tags, (TextMap{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(run(adapter_->delete_object_tags(flat(), "t")));
  tags = run(adapter_->get_object_tags(flat(), "t"));
  ASSERT_TRUE(tags);
  EXPECT_TRUE(tags->tags.empty());
}

TEST_F(AdapterCollections, BucketOperations) {
  ASSERT_TRUE(run(adapter_->create_bucket("made-hns", "hns")));
  EXPECT_EQ(last_header("CreateBucket", "x-kiv-bucket-type"), "hns");
  // Upper-case "HNS" is not recognised, so no type header goes out and the bucket becomes a flat
  // one, which the type lookup below confirms.
  ASSERT_TRUE(run(adapter_->create_bucket("made-fns", "HNS")));
  EXPECT_FALSE(last_header("CreateBucket", "x-kiv-bucket-type"));
  EXPECT_FALSE(last_header("CreateBucket", "x-kiv-acl"));

  auto head = run(adapter_->head_bucket("made-hns"));
  ASSERT_TRUE(head) << head.error().format_message();
  EXPECT_EQ(head->name, "made-hns");
  EXPECT_EQ(head->creation_date, "");
  EXPECT_EQ(head->bucket_type, "hns");
  EXPECT_TRUE(head->az_redundancy == "single-az" || head->az_redundancy == "multi-az");

  // Removes the HeadBucket entry made for the other bucket just above, which would spoil the count
  // of one below.
  clear_journal();
  auto first = run(adapter_->get_bucket_type("made-fns"));
  auto second = run(adapter_->get_bucket_type("made-fns"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bucket_type, orv_kiv_sdk::BucketType::Fns);
  // Equal request ids and a single HeadBucket show that the second lookup was answered from a
  // remembered result.
  EXPECT_EQ(first->request_info.request_id, second->request_info.request_id);
  EXPECT_EQ(journal_of("HeadBucket").size(), 1u);

  // The unrecognised filter text is not sent, which is why the hierarchical bucket still appears
  // among the names.
  auto listed = run(adapter_->list_buckets(std::nullopt, std::string("FNS")));
  ASSERT_TRUE(listed) << listed.error().format_message();
  EXPECT_FALSE(last_header("ListBuckets", "x-kiv-bucket-type"));
  std::vector<std::string> names;
  for (const auto& bucket : listed->buckets) {
    names.push_back(bucket.name);
    EXPECT_EQ(bucket.az_redundancy, "");
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "made-hns"), names.end());

  ASSERT_TRUE(run(adapter_->delete_bucket("made-fns")));
  EXPECT_FALSE(run(adapter_->head_bucket("made-fns")));

  clear_journal();
  auto quota = run(adapter_->get_bucket_quota(flat()));
  ASSERT_FALSE(quota);
  EXPECT_EQ(message_of(quota.error()), "get_bucket_quota not supported for kiv client");
  auto spaces = run(adapter_->list_namespaces("i", 1, "", "", ""));
  ASSERT_FALSE(spaces);
  EXPECT_EQ(message_of(spaces.error()), "list_namespaces not supported for kiv client");
  auto space = run(adapter_->get_namespace("i", "s"));
  ASSERT_FALSE(space);
  EXPECT_EQ(message_of(space.error()), "get_namespace not supported for kiv client");
  // One check covers all three refused queries: none of them may have sent a request since the
  // journal was cleared.
  EXPECT_EQ(journal_size(), 0u);
}

// Builds one object from four parts, each uploaded by a different route: "abc" from buffers, "def"
// from a stream, "ghij" from a file and "COPY" from another object. The body at the end must be
// "abcdefghijCOPY".
TEST_F(AdapterCollections, MultipartLifeCycle) {
  put(flat(), "source", "COPYSOURCE");
  // The emulator serves an uploaded part only of a key that already exists.
  put(flat(), "big", "older version");
  auto created = run(adapter_->create_multipart_upload(
      flat(), "big", WriteOptions{.storage_class = "standard"}, std::nullopt));
  ASSERT_TRUE(created) << created.error().format_message();
  EXPECT_FALSE(last_header("CreateMultipartUpload", "x-kiv-storage-class"));
  const std::string id = created->upload_id;

  // Two buffers form one part. The length argument of -1 leaves the size to be worked out from
  // them, 1 + 2 = 3 bytes. The encryption setting given here must not produce a header.
  auto one = run(adapter_->upload_part_from_buffer(
      flat(), "big", id, 1, std::vector{Bytes::copy_of("a"), Bytes::copy_of("bc")}, -1,
      std::nullopt, Sse{SseKms{"k"}}));
  ASSERT_TRUE(one) << one.error().format_message();
  EXPECT_EQ(one->part_number, 1);
  EXPECT_EQ(one->crc64, platform::crc::crc64(std::string_view("abc")));
  EXPECT_EQ(last_header("UploadPart", "Content-Length"), "3");
  EXPECT_FALSE(last_header("UploadPart", "x-kiv-server-side-encryption"));

  auto two = run(adapter_->upload_part_from_stream(
      flat(), "big", id, 2, std::make_unique<test_support::MemoryByteStream>("def", 2), 3,
      std::nullopt, std::nullopt));
  ASSERT_TRUE(two) << two.error().format_message();
  EXPECT_EQ(two->part_number, 2);

  // The unique suffix keeps test runs on the same machine from sharing a file.
  const auto path = fs::temp_directory_path() / ("adapter_part_" + kiv_client::uuid_v7());
  {
    // The enclosing block destroys the stream, which flushes and closes the file before the upload
    // reads it.
    std::ofstream file(path, std::ios::binary);
    file << "ghij";
  }
  auto three = run(adapter_->upload_part_from_file(flat(), "big", id, 3, path.string(), -1,
                                                   std::nullopt, std::nullopt, std::nullopt));
  // Removed before the assertion, so that a failed upload leaves no file behind.
  fs::remove(path);
  ASSERT_TRUE(three) << three.error().format_message();
  EXPECT_EQ(last_header("UploadPart", "Content-Length"), "4");

  // Byte ranges include both ends, so 0-3 takes four bytes of "COPYSOURCE", namely "COPY".
  auto four = run(adapter_->upload_part_copy(flat(), "big", flat(), "source", id, 4,
                                             std::string("bytes=0-3"), std::nullopt, std::nullopt,
                                             std::nullopt));
  ASSERT_TRUE(four) << four.error().format_message();
  EXPECT_EQ(four->part_number, 4);
  EXPECT_EQ(last_header("UploadPartCopy", "x-kiv-copy-source-range"), "bytes=0-3");

  clear_journal();
  // The range lacks its "bytes=" unit. This call and the completion without parts are both turned
  // down before any request, as the journal check shows.
  auto bad_range =
      run(adapter_->upload_part_copy(flat(), "big", flat(), "source", id, 5, std::string("0-3"),
                                     std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(bad_range);
  EXPECT_EQ(message_of(bad_range.error()), "invalid copy source range format");
  auto no_parts =
      run(adapter_->complete_multipart_upload(flat(), "big", id, {}, false, std::nullopt));
  ASSERT_FALSE(no_parts);
  EXPECT_EQ(message_of(no_parts.error()), "empty parts for complete multipart upload");
  EXPECT_EQ(journal_size(), 0u);

  // A range keeps the whole-object checksum of the emulator's answer out of play.
  auto read_part = run(adapter_->get_uploaded_part(
      flat(), "big", id, 2, std::nullopt, std::string("bytes=0-2"), std::nullopt, std::nullopt));
  ASSERT_TRUE(read_part) << read_part.error().format_message();
  EXPECT_FALSE(read_part->crc32c);
  // The range 0-2 spans all three bytes of part two, so the whole part comes back.
  EXPECT_EQ(read_body(*read_part->body), "def");
  // A part is read through an ordinary GetObject, told apart by the part number and upload id in
  // its query.
  auto part_target = journal_of("GetObject").back().target;
  EXPECT_NE(part_target.find("partNumber=2"), std::string::npos) << part_target;
  EXPECT_NE(part_target.find("uploadId="), std::string::npos) << part_target;

  auto head_part = run(adapter_->head_uploaded_part(flat(), "big", id, 2, std::nullopt));
  ASSERT_FALSE(head_part);
  EXPECT_EQ(message_of(head_part.error()), "do_head_uploaded_part is not supported for kiv client");

  // Completion needs the etag that each upload returned, paired with its number and in ascending
  // order.
  const std::vector<UniUploadedPart> parts = {
      {1, one->etag}, {2, two->etag}, {3, three->etag}, {4, four->etag}};
  // The key "big" already holds an older object, so forbidding overwrite must make this fail. The
  // failure leaves the upload open, and the next call completes the same id.
  auto forbidden =
      run(adapter_->complete_multipart_upload(flat(), "big", id, parts, true, std::nullopt));
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(last_header("CompleteMultipartUpload", "x-kiv-forbid-overwrite"), "true");
  auto completed =
      run(adapter_->complete_multipart_upload(flat(), "big", id, parts, false, std::nullopt));
  ASSERT_TRUE(completed) << completed.error().format_message();
  // The checksum covers the joined object and not a single part.
  EXPECT_EQ(completed->crc64, platform::crc::crc64(std::string_view("abcdefghijCOPY")));
  EXPECT_FALSE(last_header("CompleteMultipartUpload", "x-kiv-forbid-overwrite"));
  auto get = run(adapter_->get_object(flat(), "big", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt));
  ASSERT_TRUE(get);
  EXPECT_EQ(read_body(*get->body), "abcdefghijCOPY");

  auto other = run(adapter_->create_multipart_upload(flat(), "gone", WriteOptions{}, std::nullopt));
  ASSERT_TRUE(other);
  ASSERT_TRUE(run(adapter_->abort_multipart_upload(flat(), "gone", other->upload_id)));
  // The second abort finds nothing to end. Its error must arrive as the service's own, so the kind
  // is asserted before the server details are dereferenced.
  auto again = run(adapter_->abort_multipart_upload(flat(), "gone", other->upload_id));
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().is_server());
  EXPECT_EQ(again.error().server()->code, "NoSuchUpload");
}

}  // namespace
}  // namespace kivnativeclient_core
