/*
 * Runs the asynchronous object operations against an emulated service and checks the returned
 * output or error, the requests the emulator journalled and, in one test, the log. Most tests
 * share the fixture's env_, which runs each awaitable to its end, so a test goes from call to
 * result check to journal check. A fault has to be added before the request it should hit, and the
 * journal is cleared where setup requests would spoil a count. Tests that need their own client
 * options, or a fresh state per case, build a local EmulatorClient instead.
 */
#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "orv_kiv_sdk/asynchronous/kiv/bucket_info_cache.h"
#include "orv_kiv_sdk/testing/emulator_client.h"
#include "orv_kiv_sdk/testing/request_inputs.h"
#include "platform/bytes/bytes.h"
#include "platform/crc/crc64.h"
#include "platform/http/headers.h"
#include "platform/log/capture.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

namespace asio = boost::asio;
using platform::bytes::Bytes;
using test_support::EmulatorClient;
using test_support::EmulatorClientOptions;

// Relies on an error without a client part having a server part, since server() is dereferenced
// without a check.
std::string message_of(const KivError& error) {
  return error.client() ? error.client()->message : error.server()->message;
}

// Each part becomes a chunk of its own, so {"hel", "lo"} gives a two-chunk body of 5 bytes and
// exercises sending and hashing across a chunk border.
PutObjectFromBufferInput buffer_input(const std::string& bucket, std::string key,
                                      std::vector<std::string> parts) {
  auto input = PutObjectFromBufferInput::make(bucket, std::move(key));
  std::vector<Bytes> chunks;
  for (auto& part : parts) chunks.push_back(Bytes::from_string(std::move(part)));
  input.set_content(std::move(chunks));
  return input;
}

// `data` keeps whatever arrived before a failure, so a broken stream can leave both fields filled;
// `error` stays empty when the body ended normally.
struct ReadBack {
  std::string data;
  std::string error;
};

// The whole body of a GetObject; `error` holds the stream's failure, if any.
asio::awaitable<KivResult<ReadBack>> get_all(std::shared_ptr<PublicKivClient> client,
                                             GetObjectInput& input) {
  // `input` is a reference into the caller's frame and must live until this awaitable has
  // finished; the tests hold it in a local variable across run().
  auto get = get_object(std::move(client), input);
  auto output = co_await std::move(get);
  // A failure before there is a body ends the call here; a failure while reading the body still
  // counts as success and shows only in `back.error`. Tests therefore check the result first and
  // `error` second.
  if (!output) co_return std::unexpected(std::move(output.error()));
  ReadBack back;
  // next() has three outcomes: an error ends the loop with its text kept, an empty optional is the
  // normal end of the body, and anything else is appended.
  for (;;) {
    auto chunk = co_await output->content->next();
    if (!chunk) {
      back.error = chunk.error();
      break;
    }
    if (!*chunk) break;
    back.data += (*chunk)->to_string();
  }
  co_return back;
}

// GoogleTest builds a new fixture object for each test, so env_ and the journal the tests count
// requests in are not carried from one test to the next.
class ObjectOperationsTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE leaves only this helper, not the calling test, so after a failed put the test runs
  // on with the failure recorded. The request also stays in the journal as a PutObject.
  void put(const std::string& key, std::string data) {
    auto input = buffer_input(env_.bucket(), key, {std::move(data)});
    auto output = env_.run(put_object_from_buffer(env_.client(), input));
    ASSERT_TRUE(output) << output.error().format_message();
  }

  EmulatorClient env_;
};

// Follows one object through put, head, get and file status; the later answers are compared with
// the put's own output, so ETag and CRC-64 must agree between operations.
TEST_F(ObjectOperationsTest, PutHeadGetAndFileStatusRoundTrip) {
  auto put_input = buffer_input(env_.bucket(), "dir/a.txt", {"hel", "lo"});
  auto put_output = env_.run(put_object_from_buffer(env_.client(), put_input));
  ASSERT_TRUE(put_output) << put_output.error().format_message();
  EXPECT_FALSE(put_output->etag.empty());
  // The checksum covers the whole body, not each chunk: "hel" and "lo" must give the CRC-64 of
  // "hello".
  EXPECT_EQ(put_output->hash_crc64ecma, platform::crc::crc64(std::string_view("hello")));
  const auto puts = env_.journal_of("PutObject");
  ASSERT_EQ(puts.size(), 1u);
  // Both chunks travel in the one request: 3 + 2 = 5 bytes.
  EXPECT_EQ(puts[0].body_length, 5u);
  EXPECT_EQ(put_output->request_info.status_code, 200);

  auto head_input = HeadObjectInput::make(env_.bucket(), "dir/a.txt");
  auto head = env_.run(head_object(env_.client(), head_input));
  ASSERT_TRUE(head) << head.error().format_message();
  EXPECT_EQ(head->content_length, 5);
  EXPECT_EQ(head->etag, put_output->etag);
  EXPECT_EQ(head->hash_crc64ecma, put_output->hash_crc64ecma);

  auto get_input = GetObjectInput::make(env_.bucket(), "dir/a.txt");
  auto read = env_.run(get_all(env_.client(), get_input));
  ASSERT_TRUE(read) << read.error().format_message();
  EXPECT_EQ(read->data, "hello");
  EXPECT_EQ(read->error, "");

  GetFileStatusInput status_input;
  status_input.bucket = env_.bucket();
  status_input.key = "dir/a.txt";
  // A marker header that shows which requests carry the caller's extra headers: the stat request
  // must have it, the bucket lookup must not.
  status_input.request_header = std::map<std::string, std::string>{{"x-kiv-meta-probe", "1"}};
  auto status = env_.run(get_file_status(env_.client(), status_input));
  ASSERT_TRUE(status) << status.error().format_message();
  EXPECT_EQ(status->size, 5);
  EXPECT_EQ(status->key, "dir/a.txt");
  EXPECT_EQ(status->etag, put_output->etag);
  // File status fills the parsed last_modified_time and leaves last_modified unset.
  EXPECT_FALSE(status->last_modified);
  EXPECT_TRUE(status->last_modified_time);
  // An fns bucket is asked with the "stat" request, after one HeadBucket.
  const auto stats = env_.journal_of("GetFileStatus");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(platform::http::find_header(stats[0].headers, "x-kiv-meta-probe"), "1");
  // The journal reaches back to the start of the test, so a single entry means none of the four
  // operations looked the bucket up a second time.
  const auto bucket_heads = env_.journal_of("HeadBucket");
  ASSERT_EQ(bucket_heads.size(), 1u);
  EXPECT_FALSE(platform::http::find_header(bucket_heads[0].headers, "x-kiv-meta-probe"));
}

TEST_F(ObjectOperationsTest, FileStatusOnAHierarchicalBucketUsesHead) {
  // The bucket type is given at creation, so this test needs a second bucket beside the fixture's
  // and names "tree" in its inputs.
  ASSERT_TRUE(env_.service().create_bucket(emulator::BucketSpec{.name = "tree", .type = "hns"}));
  auto put_input = buffer_input("tree", "f", {"12345"});
  ASSERT_TRUE(env_.run(put_object_from_buffer(env_.client(), put_input)));
  // Drops the setup requests so that the counts below cover the file status calls alone.
  env_.clear_journal();

  GetFileStatusInput input;
  input.bucket = "tree";
  input.key = "f";
  input.request_header = std::map<std::string, std::string>{{"x-kiv-meta-probe", "1"}};
  auto status = env_.run(get_file_status(env_.client(), input));
  ASSERT_TRUE(status) << status.error().format_message();
  EXPECT_EQ(status->size, 5);
  // File status gives the CRC-64 as decimal text, where head and put give a number, hence the
  // to_string.
  EXPECT_EQ(status->crc64, std::to_string(platform::crc::crc64(std::string_view("12345"))));
  EXPECT_EQ(status->crc32, "");
  EXPECT_EQ(status->key, "f");
  EXPECT_TRUE(status->last_modified_time);
  EXPECT_TRUE(env_.journal_of("GetFileStatus").empty());
  const auto heads = env_.journal_of("HeadObject");
  ASSERT_EQ(heads.size(), 1u);
  // The caller's extra headers go only with the "stat" request.
  EXPECT_FALSE(platform::http::find_header(heads[0].headers, "x-kiv-meta-probe"));

  // Only the key changes. The 404 of the head request is passed on as the result, and no stat
  // request is tried after it.
  input.key = "missing";
  auto missing = env_.run(get_file_status(env_.client(), input));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().server()->status_code, 404);
  EXPECT_TRUE(env_.journal_of("GetFileStatus").empty());
}

// One object moves through the test: "src" is copied to "copy", that is renamed to "renamed" and
// then deleted. "src" itself survives for the batch delete at the end.
TEST_F(ObjectOperationsTest, CopyRenameAndDelete) {
  put("src", "payload");
  auto copy_input = CopyObjectInput::make(env_.bucket(), "copy", env_.bucket(), "src");
  auto copied = env_.run(copy_object(env_.client(), copy_input));
  ASSERT_TRUE(copied) << copied.error().format_message();
  EXPECT_FALSE(copied->etag.empty());
  EXPECT_TRUE(copied->last_modified);
  ASSERT_EQ(env_.journal_of("CopyObject").size(), 1u);

  RenameObjectInput rename_input;
  rename_input.bucket = env_.bucket();
  rename_input.key = "copy";
  rename_input.new_key = "renamed";
  auto renamed = env_.run(rename_object(env_.client(), rename_input));
  ASSERT_TRUE(renamed) << renamed.error().format_message();
  EXPECT_EQ(renamed->request_info.status_code, 200);
  // The rename output says nothing about the new name, so a head on "renamed" shows that the
  // object is there.
  auto head_input = HeadObjectInput::make(env_.bucket(), "renamed");
  ASSERT_TRUE(env_.run(head_object(env_.client(), head_input)));

  DeleteObjectInput delete_input;
  delete_input.bucket = env_.bucket();
  delete_input.key = "renamed";
  auto deleted = env_.run(delete_object(env_.client(), delete_input));
  ASSERT_TRUE(deleted) << deleted.error().format_message();
  EXPECT_FALSE(deleted->delete_marker);
  EXPECT_EQ(env_.journal_of("DeleteObject").size(), 1u);

  // The batch takes the two objects left by now, "src" from the start and this one; "renamed" is
  // already gone.
  put("b1", "x");
  DeleteMultiObjectsInput batch;
  batch.bucket = env_.bucket();
  batch.objects = {{"src", ""}, {"b1", ""}};
  auto batch_output = env_.run(delete_multi_objects(env_.client(), batch));
  ASSERT_TRUE(batch_output) << batch_output.error().format_message();
  // A successful call can still carry failures of single keys in its error list, so both lists are
  // checked.
  EXPECT_EQ(batch_output->deleted.size(), 2u);
  EXPECT_TRUE(batch_output->error.empty());
  const auto batches = env_.journal_of("DeleteMultiObjects");
  ASSERT_EQ(batches.size(), 1u);
  // Checks only that the header is present, not its value.
  EXPECT_TRUE(platform::http::find_header(batches[0].headers, "Content-MD5"));
}

TEST_F(ObjectOperationsTest, MetadataTagsAndSymlinks) {
  put("obj", "data");
  auto meta_input = SetObjectMetaInput::make(env_.bucket(), "obj");
  meta_input.meta = {{"colour", "blue"}};
  meta_input.metadata_directive = MetadataDirective::REPLACE;
  auto meta = env_.run(set_object_meta(env_.client(), meta_input));
  ASSERT_TRUE(meta) << meta.error().format_message();
  auto head_input = HeadObjectInput::make(env_.bucket(), "obj");
  auto head = env_.run(head_object(env_.client(), head_input));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->meta["colour"], "blue");

  PutObjectTaggingInput tag_input;
  tag_input.bucket = env_.bucket();
  tag_input.key = "obj";
  tag_input.tag_set.tags = {{"k1", "v1"}, {"k2", "v2"}};
  ASSERT_TRUE(env_.run(put_object_tagging(env_.client(), tag_input)));
  GetObjectTaggingInput get_tags;
  get_tags.bucket = env_.bucket();
  get_tags.key = "obj";
  auto tags = env_.run(get_object_tagging(env_.client(), get_tags));
  ASSERT_TRUE(tags) << tags.error().format_message();
  // Comparing vectors checks the order of the tags as well as their content.
  EXPECT_EQ(tags->tag_set, (std::vector<Tag>{{"k1", "v1"}, {"k2", "v2"}}));
  DeleteObjectTaggingInput delete_tags;
  delete_tags.bucket = env_.bucket();
  delete_tags.key = "obj";
  ASSERT_TRUE(env_.run(delete_object_tagging(env_.client(), delete_tags)));
  // An object without tags answers with success and an empty set, not with an error.
  tags = env_.run(get_object_tagging(env_.client(), get_tags));
  ASSERT_TRUE(tags);
  EXPECT_TRUE(tags->tag_set.empty());

  // The space in the target makes the encoding visible, while the slash must stay as it is. No
  // object of that name exists, so creating a link does not depend on its target.
  auto link_input = PutSymlinkInput::make(env_.bucket(), "link", "a b/obj");
  auto link = env_.run(put_symlink(env_.client(), link_input));
  ASSERT_TRUE(link) << link.error().format_message();
  GetSymlinkInput read_link;
  read_link.bucket = env_.bucket();
  read_link.key = "link";
  auto target = env_.run(get_symlink(env_.client(), read_link));
  ASSERT_TRUE(target) << target.error().format_message();
  // Sent percent-encoded, returned as the service stored it: not decoded.
  EXPECT_EQ(target->symlink_target_key, "a%20b/obj");
  EXPECT_TRUE(target->last_modified);
}

TEST_F(ObjectOperationsTest, ListingsAndPreSignedUrl) {
  // With prefix "p/" and delimiter "/", the rest of "p/a" has no further slash, so it is listed as
  // an object. The rest of "p/b/c" is cut after its first slash and shows up as the common prefix
  // "p/b/".
  put("p/a", "1");
  put("p/b/c", "22");
  ListObjectsType2Input list;
  list.bucket = env_.bucket();
  list.prefix = "p/";
  list.delimiter = "/";
  auto page = env_.run(list_objects_type2(env_.client(), list));
  ASSERT_TRUE(page) << page.error().format_message();
  ASSERT_EQ(page->contents.size(), 1u);
  EXPECT_EQ(page->contents[0].key, "p/a");
  EXPECT_TRUE(page->contents[0].last_modified_time);
  EXPECT_FALSE(page->contents[0].last_modified);
  ASSERT_EQ(page->common_prefixes.size(), 1u);
  EXPECT_EQ(page->common_prefixes[0].prefix, "p/b/");
  EXPECT_EQ(env_.journal_of("ListObjectsType2").size(), 1u);

  ListObjectVersionsInput versions;
  versions.bucket = env_.bucket();
  versions.prefix = "p/";
  // No delimiter is set here, so nothing is folded into a prefix and both keys count: one version
  // each.
  auto version_page = env_.run(list_object_versions(env_.client(), versions));
  ASSERT_TRUE(version_page) << version_page.error().format_message();
  EXPECT_EQ(version_page->versions.size(), 2u);
  EXPECT_EQ(env_.journal_of("ListObjectVersions").size(), 1u);

  PreSignedUrlInput url_input;
  url_input.bucket = env_.bucket();
  url_input.key = "p/a";
  // Signing needs no request: the journal total at the end, 2 + 2 = 4, leaves no room for a fifth.
  auto url = env_.run(pre_signed_url(env_.client(), url_input));
  ASSERT_TRUE(url) << url.error().format_message();
  EXPECT_NE(url->signed_url.find("p/a"), std::string::npos);
  EXPECT_NE(url->signed_url.find(std::string(test_support::kEmulatorAccessKey)), std::string::npos);
  EXPECT_EQ(env_.journal().size(), 4u);  // the two puts and the two listings
}

TEST_F(ObjectOperationsTest, ChecksumMismatches) {
  // A rule without `times` hits one request, so the later put in this test meets only the rule
  // added for it.
  env_.add_fault("op=PutObject,action=wrong_checksum");
  auto input = buffer_input(env_.bucket(), "crc", {"abc"});
  auto output = env_.run(put_object_from_buffer(env_.client(), input));
  ASSERT_FALSE(output);
  const std::string message = message_of(output.error());
  // "expect" is the altered value the service answered, which the test does not know; "actual" is
  // the digest of the bytes sent. The message is therefore matched by its start and its end.
  EXPECT_TRUE(message.starts_with("expect crc64 ")) << message;
  EXPECT_TRUE(message.ends_with(
      fmt::format(", actual crc64 {}", platform::crc::crc64(std::string_view("abc")))))
      << message;
  // A mismatch is final: the put is not sent again.
  EXPECT_EQ(env_.journal_of("PutObject").size(), 1u);

  // Without the header nothing is compared.
  env_.add_fault("op=PutObject,action=missing_checksum");
  auto unchecked = env_.run(put_object_from_buffer(env_.client(), input));
  ASSERT_TRUE(unchecked) << unchecked.error().format_message();
  // With no checksum in the answer the output holds 0, so a 0 here does not mean that a comparison
  // passed.
  EXPECT_EQ(unchecked->hash_crc64ecma, 0u);

  env_.add_fault("op=GetObject,action=wrong_checksum");
  auto get_input = GetObjectInput::make(env_.bucket(), "crc");
  auto read = env_.run(get_all(env_.client(), get_input));
  ASSERT_TRUE(read) << read.error().format_message();
  // On a get the digest is complete only after the last byte, so the call itself succeeds and the
  // mismatch arrives as the stream's error.
  EXPECT_TRUE(read->error.find("expect crc64 ") != std::string::npos) << read->error;
}

// The CRC-64 handed with the chunks is what the service's answer is checked
// against: a wrong one fails although the bytes arrived intact, the right one
// passes, on a resent attempt too.
TEST_F(ObjectOperationsTest, HandedCrc64OfAPutStandsForTheDigest) {
  // The digest of the joined chunks "handed" and " over" used below.
  const std::uint64_t actual = platform::crc::crc64(std::string_view("handed over"));
  struct Case {
    std::string key;
    std::uint64_t handed;
    bool resent;
    bool passes;
  };
  for (const Case& c : {Case{"right", actual, false, true}, Case{"wrong", actual + 1, false, false},
                        Case{"resent", actual, true, true}}) {
    // The 503 makes the client send the put again, so the handed value has to hold for the second
    // attempt as well.
    if (c.resent) env_.add_fault("op=PutObject,nth=1,action=status,status=503");
    auto input = buffer_input(env_.bucket(), c.key, {"handed", " over"});
    input.content_crc64 = c.handed;
    auto out = env_.run(put_object_from_buffer(env_.client(), input));
    if (c.passes) {
      ASSERT_TRUE(out) << c.key << ": " << out.error().format_message();
      EXPECT_EQ(out->hash_crc64ecma, actual) << c.key;
    } else {
      ASSERT_FALSE(out) << c.key;
      // Here "actual" is the handed value, not a digest of the bytes: the wrong case reads "expect
      // N, actual N+1".
      EXPECT_EQ(message_of(out.error()),
                fmt::format("expect crc64 {}, actual crc64 {}", actual, c.handed));
    }
  }
}

TEST(ObjectBodyTimeoutTest, ABodyThatStallsEndsAtTheRequestTimeout) {
  // No retries and a 300 ms limit keep the test short, although the fault would hold the body back
  // for 60 seconds.
  EmulatorClient env(EmulatorClientOptions{.max_retry_count = 0, .request_timeout_ms = 300});
  auto input = buffer_input(env.bucket(), "stalls", {std::string(64 * 1024, 's')});
  ASSERT_TRUE(env.run(put_object_from_buffer(env.client(), input)));
  env.add_fault("op=GetObject,action=stall_after_bytes,after_bytes=1000,stall_ms=60000");
  auto get_input = GetObjectInput::make(env.bucket(), "stalls");
  auto read = env.run(get_all(env.client(), get_input));
  // The response has already started when the stall begins, so get_object succeeds and the
  // time-out shows up as the stream's error.
  ASSERT_TRUE(read) << read.error().format_message();
  EXPECT_NE(read->error, "");
  // How much arrives before the stall is not pinned, only that it is less than the full 65536
  // bytes.
  EXPECT_LT(read->data.size(), 64u * 1024u);
}

// Time-outs too long for the clock's nanoseconds mean no limit: a put (retried
// once after a 503) and the read back go through.
TEST(ObjectHugeTimeoutTest, HugeTimeOutsFailNoRequest) {
  // The first whole millisecond count that no longer fits: the limit is 9223372036854775807 ns, so
  // 9223372036854 ms still fits and 9223372036855 ms does not.
  constexpr std::int64_t kNanosOverflowMs = std::chrono::nanoseconds::max().count() / 1'000'000 + 1;
  // The smallest overflowing value, one far beyond it, and the largest the type can hold.
  for (const std::int64_t ms :
       {kNanosOverflowMs, std::int64_t{1} << 62, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(ms);
    EmulatorClient env(EmulatorClientOptions{
        .max_retry_count = 1, .request_timeout_ms = ms, .connection_timeout_ms = ms});
    env.add_fault("op=PutObject,action=status,status=503");
    auto input = buffer_input(env.bucket(), "huge", {"no ", "limit"});
    auto put = env.run(put_object_from_buffer(env.client(), input));
    ASSERT_TRUE(put) << put.error().format_message();
    // The failed attempt and the one retry that max_retry_count allows.
    EXPECT_EQ(env.journal_of("PutObject").size(), 2u);
    auto get_input = GetObjectInput::make(env.bucket(), "huge");
    auto read = env.run(get_all(env.client(), get_input));
    ASSERT_TRUE(read) << read.error().format_message();
    EXPECT_EQ(read->data, "no limit");
    EXPECT_EQ(read->error, "");
  }
}

// Sending must not use up the input's chunks, because the second attempt is built from the same
// ones.
TEST_F(ObjectOperationsTest, RetriedBufferPutSendsTheWholeBufferAgain) {
  env_.add_fault("op=PutObject,action=status,status=503");
  auto input = buffer_input(env_.bucket(), "again", {"first-", "second"});
  auto output = env_.run(put_object_from_buffer(env_.client(), input));
  ASSERT_TRUE(output) << output.error().format_message();
  const auto attempts = env_.journal_of("PutObject");
  ASSERT_EQ(attempts.size(), 2u);
  // The fault answers before reading the body; the retry carries all of it.
  EXPECT_EQ(attempts[1].body_length, 12u);
  auto get_input = GetObjectInput::make(env_.bucket(), "again");
  auto read = env_.run(get_all(env_.client(), get_input));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data, "first-second");
  EXPECT_EQ(input.content->total_length, 12u);  // the caller's chunks stay as they were
}

TEST_F(ObjectOperationsTest, CopyAnsweredWithEmptyEtagIsAServerError) {
  put("src", "x");
  // Filled in field by field, as the JSON body contains commas, which separate the fields in the
  // text form of a rule.
  emulator::FaultRule rule;
  rule.operation = "CopyObject";
  rule.status = 200;
  // The status is 200, so only the body tells of the failure: the empty ETag marks it, and the
  // other fields become the server error.
  rule.body = R"({"ETag":"","Code":"InternalError","Message":"copy broke","EC":"0005-1"})";
  env_.add_fault(rule);
  auto input = CopyObjectInput::make(env_.bucket(), "dst", env_.bucket(), "src");
  auto output = env_.run(copy_object(env_.client(), input));
  ASSERT_FALSE(output);
  const KivServerError* error = output.error().server();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status_code, 200);
  EXPECT_EQ(error->code, "InternalError");
  EXPECT_EQ(error->message, "copy broke");
  EXPECT_EQ(error->ec, "0005-1");
  EXPECT_FALSE(output.error().request_url().empty());
  // Such an answer is not retried, even with the code InternalError.
  EXPECT_EQ(env_.journal_of("CopyObject").size(), 1u);
}

TEST_F(ObjectOperationsTest, BadInputFailsBeforeAnythingIsSent) {
  // An empty `message` means the text is not compared; the case then requires only a client error.
  struct Case {
    std::string name;
    std::string message;
    KivResult<std::monostate> result;
  };
  // Drops the output type, so results of different operations fit in one vector; an error is moved
  // through unchanged.
  auto outcome = [](auto result) -> KivResult<std::monostate> {
    if (!result) return std::unexpected(std::move(result.error()));
    return std::monostate{};
  };
  auto head_input = HeadObjectInput::make(env_.bucket(), "");
  auto bad_bucket = HeadObjectInput::make("Bad_Bucket", "k");
  auto link_input = PutSymlinkInput::make(env_.bucket(), "link", "");
  DeleteMultiObjectsInput batch;
  batch.bucket = env_.bucket();
  RenameObjectInput rename_input;
  rename_input.bucket = env_.bucket();
  rename_input.key = "k";
  GetFileStatusInput status_input;
  status_input.bucket = "bad bucket";
  status_input.key = "k";
  ListObjectsType2Input list;
  list.bucket = "x";
  // Has to exist before the cases are filled in: each push_back runs its operation at once, and
  // the log lines are written then.
  platform::log::ScopedCapture capture(platform::log::Level::Info);
  std::vector<Case> cases;
  cases.push_back({"empty key", "invalid object name",
                   outcome(env_.run(head_object(env_.client(), head_input)))});
  cases.push_back({"bad bucket", "", outcome(env_.run(head_object(env_.client(), bad_bucket)))});
  cases.push_back({"empty symlink target", "empty symlink target key",
                   outcome(env_.run(put_symlink(env_.client(), link_input)))});
  cases.push_back({"empty delete list", "empty objects for delete",
                   outcome(env_.run(delete_multi_objects(env_.client(), batch)))});
  cases.push_back({"empty new key", "empty new key",
                   outcome(env_.run(rename_object(env_.client(), rename_input)))});
  cases.push_back({"file status bad bucket", "",
                   outcome(env_.run(get_file_status(env_.client(), status_input)))});
  cases.push_back({"short bucket", "", outcome(env_.run(list_objects_type2(env_.client(), list)))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    // A client error, not a server one, shows that the input was refused locally; it also guards
    // the dereference below.
    ASSERT_TRUE(c.result.error().client());
    if (!c.message.empty()) {
      EXPECT_EQ(c.result.error().client()->message, c.message);
    }
  }
  EXPECT_TRUE(env_.journal().empty());
  // A translate error is one logged attempt; a describe error is not logged.
  EXPECT_TRUE(capture.sink().contains("do DeleteMultiObjects for bucket bkt failed"));
  // The log line names a key only where the operation has one: the batch delete above gives the
  // bucket alone.
  EXPECT_TRUE(capture.sink().contains("do PutSymlink for bucket bkt and key link failed"));
  EXPECT_FALSE(capture.sink().contains("do HeadObject"));
}

// What one retry case runs: an operation on an existing object "obj".
enum class Op { Head, DeleteObject, Rename, PutTagging, PutStream };

// Gives every operation the same result type so that one table can drive them all. Client and
// bucket are taken by value, so the coroutine frame owns them across suspensions.
asio::awaitable<KivResult<RequestInfo>> run_op(std::shared_ptr<PublicKivClient> client,
                                               std::string bucket, Op op) {
  // Keeps only the request info of any output type, or moves the error on.
  auto info = [](auto result) -> KivResult<RequestInfo> {
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(result->request_info);
  };
  switch (op) {
    // In each case the input lives in the coroutine frame until its call has been awaited, which
    // the operations need as they take it by reference.
    case Op::Head: {
      auto input = HeadObjectInput::make(bucket, "obj");
      auto call = head_object(client, input);
      co_return info(co_await std::move(call));
    }
    case Op::DeleteObject: {
      DeleteObjectInput input;
      input.bucket = bucket;
      input.key = "obj";
      auto call = delete_object(client, input);
      co_return info(co_await std::move(call));
    }
    case Op::Rename: {
      RenameObjectInput input;
      input.bucket = bucket;
      input.key = "obj";
      input.new_key = "moved";
      auto call = rename_object(client, input);
      co_return info(co_await std::move(call));
    }
    case Op::PutTagging: {
      PutObjectTaggingInput input;
      input.bucket = bucket;
      input.key = "obj";
      input.tag_set.tags = {{"a", "b"}};
      auto call = put_object_tagging(client, input);
      co_return info(co_await std::move(call));
    }
    // The one case whose body is a stream instead of a buffer; the length of 0 matches the empty
    // stream.
    case Op::PutStream: {
      auto input = PutObjectInput::make(bucket, "obj");
      input.content_length = 0;
      input.set_content(std::make_unique<test_support::EmptyStream>());
      auto call = put_object(client, input);
      co_return info(co_await std::move(call));
    }
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  co_return std::unexpected(KivError::client_error("unknown case"));
}

TEST(ObjectOperationRetries, AttemptsFollowTheOperationsRetryClass) {
  // `attempts` counts every request sent, the first included, and `emulator_op` is the name it is
  // journalled under.
  struct Case {
    std::string name;
    Op op;
    std::string emulator_op;
    std::string fault;
    std::size_t attempts;
    bool succeeds;
  };
  // Rename is sent again after a 503 but not after a 408 or a reset, while delete is repeated in
  // both those cases. A 409 on tagging is retried only for certain ec values. "500 twice" fails
  // two times and then succeeds, hence 3 attempts.
  const std::vector<Case> cases = {
      {"503 with Retry-After", Op::Head, "HeadObject",
       "op=HeadObject,action=status,status=503,header=Retry-After:1", 2, true},
      {"500 twice", Op::Head, "HeadObject", "op=HeadObject,times=2,action=status,status=500", 3,
       true},
      {"408 on delete", Op::DeleteObject, "DeleteObject",
       "op=DeleteObject,action=status,status=408", 2, true},
      {"408 on rename", Op::Rename, "RenameObject", "op=RenameObject,action=status,status=408", 1,
       false},
      {"503 on rename", Op::Rename, "RenameObject", "op=RenameObject,action=status,status=503", 2,
       true},
      {"409 with a listed ec", Op::PutTagging, "PutObjectTagging",
       "op=PutObjectTagging,action=status,status=409,ec=0026-00000009", 2, true},
      {"409 with another ec", Op::PutTagging, "PutObjectTagging",
       "op=PutObjectTagging,action=status,status=409,ec=0026-00000001", 1, false},
      {"reset on delete", Op::DeleteObject, "DeleteObject", "op=DeleteObject,action=reset", 2,
       true},
      {"reset on rename", Op::Rename, "RenameObject", "op=RenameObject,action=reset", 1, false},
      {"500 on a streamed put", Op::PutStream, "PutObject", "op=PutObject,action=status,status=500",
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Delete and rename take "obj" away, so each case starts with a new client and seeds its own
    // object.
    EmulatorClient env;
    auto seed = buffer_input(env.bucket(), "obj", {"seed"});
    ASSERT_TRUE(env.run(put_object_from_buffer(env.client(), seed)));
    // The seed is itself a PutObject: left in the journal, it would make the streamed put count 2
    // instead of 1. The fault is added after it so that it cannot hit the seed.
    env.clear_journal();
    env.add_fault(c.fault);
    auto result = env.run(run_op(env.client(), env.bucket(), c.op));
    EXPECT_EQ(result.has_value(), c.succeeds)
        << (result ? std::string() : result.error().format_message());
    const auto attempts = env.journal_of(c.emulator_op);
    ASSERT_EQ(attempts.size(), c.attempts);
    // The first request carries no attempt mark and the retries count from 1: three attempts give
    // "", "attempt=1; max=3" and "attempt=2; max=3".
    EXPECT_EQ(attempts[0].attempt, "");
    for (std::size_t i = 1; i < attempts.size(); ++i)
      EXPECT_EQ(attempts[i].attempt, fmt::format("attempt={}; max=3", i));
  }
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::kiv
