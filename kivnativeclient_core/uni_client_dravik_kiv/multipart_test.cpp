// Multipart uploads through the internal-store adapter against the internal
// emulator: parts from every body, a copied part, a part read back, the
// listing of uploads, completion with the whole object's checksum, and abort.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/test_fixture.h"
#include "platform/crc/crc64.h"

namespace kivnativeclient_core {
namespace {

namespace fs = std::filesystem;
using platform::bytes::Bytes;
using test_support::message_of;

// Adds to the shared fixture a helper that opens an upload and one optional temporary file that is
// removed with the test.
class DravikMultipartTest : public test_support::InternalAdapterFixture {
 protected:
  // Returns the upload id, or an empty text when the creation failed. The checks are EXPECT
  // because gtest's ASSERT macros need a function that returns void, hence the separate early
  // return.
  std::string create(const std::string& key, WriteOptions options = {},
                     std::optional<ObjectMeta> meta = {}) {
    auto created =
        run(adapter_->create_multipart_upload(bucket(), key, std::move(options), std::move(meta)));
    EXPECT_TRUE(created) << created.error().format_message();
    if (!created) return {};
    EXPECT_FALSE(created->upload_id.empty());
    EXPECT_EQ(created->request_info.status_code, 200);
    return created->upload_id;
  }
  // gtest calls this after a failed ASSERT too, so the file goes in either case. An empty path
  // means that the test made no file.
  void TearDown() override {
    if (!file_.empty()) fs::remove(file_);
    InternalAdapterFixture::TearDown();
  }
  fs::path file_;
};

// The CRC-64 handed with a part or a single put is what the service's answer
// is checked against: the right one passes, a wrong one fails although the
// bytes arrived intact.
TEST_F(DravikMultipartTest, HandedCrc64OfAPartOrPutIsCheckedAgainstTheAnswer) {
  put("parts", "replaced later");
  const std::string upload = create("parts");
  const std::string data = "handed over";
  const std::uint64_t actual = platform::crc::crc64(data);
  // Flipping the lowest bit gives a value that is sure to differ from the right one, so the second
  // round is the mismatch.
  for (const std::uint64_t handed : {actual, actual ^ 1}) {
    auto part = run(adapter_->upload_part_from_buffer_with_crc64(
        bucket(), "parts", upload, 1, std::vector{Bytes::from_string(data)}, -1, handed,
        std::nullopt, std::nullopt));
    auto whole = run(adapter_->put_object_from_buffer_with_crc64(
        bucket(), "whole", std::vector{Bytes::from_string(data)}, -1, handed, {}, std::nullopt,
        std::nullopt));
    if (handed == actual) {
      ASSERT_TRUE(part) << part.error().format_message();
      EXPECT_EQ(part->crc64, actual);
      ASSERT_TRUE(whole) << whole.error().format_message();
      EXPECT_EQ(whole->crc64, actual);
      continue;
    }
    // In this message "expect" carries the checksum of the bytes and "actual" the handed one, so
    // the two arguments must stay in this order.
    const std::string expected = fmt::format("expect crc64 {}, actual crc64 {}", actual, handed);
    ASSERT_FALSE(part);
    EXPECT_NE(message_of(part.error()).find(expected), std::string::npos)
        << message_of(part.error());
    ASSERT_FALSE(whole);
    EXPECT_NE(message_of(whole.error()).find(expected), std::string::npos)
        << message_of(whole.error());
  }
}

// Builds one object from four parts, each with a different kind of body: a buffer, a stream, a
// file and a copied range. Their texts differ and end in a bar, except the last, so a lost, cut or
// swapped part shows in the joined text.
TEST_F(DravikMultipartTest, PartsFromEveryBodyCompleteIntoOneObject) {
  put("source", "0123456789");
  // The store reads a part of an upload only under a key that exists.
  put("big", "replaced by the completion");
  ObjectMeta meta;
  meta.content_type = "text/plain";
  meta.meta = {{"m", "1"}};
  WriteOptions options;
  options.canned_acl = "private";
  // ACL, content type and metadata are given at creation; the completion takes none of them, so
  // the metadata found at the end must come from here.
  const std::string upload = create("big", options, meta);
  EXPECT_EQ(last_header("CreateMultipartUpload", "x-kiv-acl"), "private");
  EXPECT_EQ(last_header("CreateMultipartUpload", "Content-Type"), "text/plain");

  const std::string p1 = "part-one|";
  auto one = run(adapter_->upload_part_from_buffer(bucket(), "big", upload, 1,
                                                   std::vector{Bytes::from_string(p1)}, -1,
                                                   std::nullopt, std::nullopt));
  ASSERT_TRUE(one) << one.error().format_message();
  EXPECT_EQ(one->part_number, 1);
  EXPECT_FALSE(one->etag.empty());
  EXPECT_EQ(one->crc64, platform::crc::crc64(p1));
  EXPECT_EQ(one->request_info.status_code, 200);

  // A stream of 8 bytes with a length of 5 sends the first 5.
  auto two = run(adapter_->upload_part_from_stream(
      bucket(), "big", upload, 2, std::make_unique<test_support::MemoryByteStream>("two|XXXX", 3),
      4, std::nullopt, std::nullopt));
  // The length of 4 ends this part after "two|"; the X bytes must not turn up in the joined
  // object.
  ASSERT_TRUE(two) << two.error().format_message();
  EXPECT_EQ(two->part_number, 2);

  file_ = fs::temp_directory_path() / ("dravik_part_" + kiv_client::uuid_v7());
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // the upload opens it. The upload's length of 6 then takes "three|" alone.
  std::ofstream(file_, std::ios::binary) << "three|and-more";
  auto three = run(adapter_->upload_part_from_file(bucket(), "big", upload, 3, file_.string(), 6,
                                                   std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(three) << three.error().format_message();
  EXPECT_EQ(three->part_number, 3);

  // Both ends of the range count: bytes 2 to 5 of "0123456789" are the four bytes "2345".
  auto four =
      run(adapter_->upload_part_copy(bucket(), "big", bucket(), "source", upload, 4, "bytes=2-5",
                                     std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(four) << four.error().format_message();
  EXPECT_EQ(four->part_number, 4);
  EXPECT_FALSE(four->etag.empty());
  EXPECT_EQ(four->request_info.status_code, 200);

  // Reads part 3 while the upload is still open, which shows that the file was cut at the given
  // length and not at the end of the object.
  auto read_back = run(adapter_->get_uploaded_part(bucket(), "big", upload, 3, std::nullopt,
                                                   std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(read_back) << read_back.error().format_message();
  EXPECT_EQ(read_body(*read_back->body), "three|");
  EXPECT_FALSE(read_back->crc32c);

  // The prefix "b" matches the one open upload, under the key "big".
  auto listed = run(adapter_->list_multipart_uploads(bucket(), "b", "", "", -1));
  ASSERT_TRUE(listed) << listed.error().format_message();
  EXPECT_EQ(listed->uploads, (std::vector<UniListedUpload>{{"big", upload}}));
  EXPECT_FALSE(listed->is_truncated);
  EXPECT_EQ(listed->request_info.status_code, 200);

  auto completed = run(adapter_->complete_multipart_upload(
      bucket(), "big", upload, {{1, one->etag}, {2, two->etag}, {3, three->etag}, {4, four->etag}},
      false, std::nullopt));
  ASSERT_TRUE(completed) << completed.error().format_message();
  // The parts in number order: 9, 4, 6 and 4 bytes, 23 in all.
  const std::string whole = "part-one|two|three|2345";
  // The checksum covers the joined bytes, so it differs from that of any single part.
  EXPECT_EQ(completed->crc64, platform::crc::crc64(whole));
  EXPECT_FALSE(completed->etag.empty());
  EXPECT_EQ(completed->request_info.status_code, 200);
  // A false flag sends no header at all, not the value "false".
  EXPECT_FALSE(last_header("CompleteMultipartUpload", "x-kiv-forbid-overwrite"));
  // The placeholder text stored under this key at the start is gone, so the completion replaced
  // the object.
  EXPECT_EQ(get("big"), whole);
  auto head = run(adapter_->head_object(bucket(), "big", std::nullopt, std::nullopt));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->object.crc64, completed->crc64);
  EXPECT_EQ(head->object.meta.meta, (TextMap{{"m", "1"}}));
}

// Walks one upload through its failures in order: a short body, a bad part number, no parts, a
// forbidden overwrite. None of them may close the upload, because the first abort near the end has
// to succeed.
TEST_F(DravikMultipartTest, ShortBodiesEmptyCompletionsAndAborts) {
  const std::string upload = create("short");
  auto stream = run(adapter_->upload_part_from_stream(
      bucket(), "short", upload, 1, std::make_unique<test_support::MemoryByteStream>("abc", 2), 5,
      std::nullopt, std::nullopt));
  ASSERT_FALSE(stream);
  EXPECT_NE(message_of(stream.error()).find("premature end, expected 5, actual 3"),
            std::string::npos)
      << message_of(stream.error());

  // The negative number is refused with a fixed client text; the one-byte body itself would be
  // fine.
  auto negative = run(adapter_->upload_part_from_buffer(bucket(), "short", upload, -1,
                                                        std::vector{Bytes::from_string("x")}, 1,
                                                        std::nullopt, std::nullopt));
  ASSERT_FALSE(negative);
  EXPECT_EQ(message_of(negative.error()), "invalid part number");

  auto empty =
      run(adapter_->complete_multipart_upload(bucket(), "short", upload, {}, false, std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_EQ(message_of(empty.error()), "empty parts for complete multipart upload");
  // An empty journal shows that the refusal came before any request.
  EXPECT_TRUE(journal_of("CompleteMultipartUpload").empty());

  // Forbidding the overwrite of an existing key is the service's refusal.
  put("short", "exists");
  // The key exists since the put above, and forbid_overwrite is set. The refused completion must
  // leave the upload open for the abort that follows.
  auto forbidden = run(adapter_->complete_multipart_upload(bucket(), "short", upload, {{1, "e"}},
                                                           true, std::nullopt));
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(last_header("CompleteMultipartUpload", "x-kiv-forbid-overwrite"), "true");

  auto aborted = run(adapter_->abort_multipart_upload(bucket(), "short", upload));
  ASSERT_TRUE(aborted) << aborted.error().format_message();
  auto again = run(adapter_->abort_multipart_upload(bucket(), "short", upload));
  ASSERT_FALSE(again);
  // Checked first because server() gives null for a client error, and the next line dereferences
  // it.
  ASSERT_TRUE(again.error().server());
  EXPECT_EQ(again.error().server()->status_code, 404);

  auto listed = run(adapter_->list_multipart_uploads(bucket(), "", "", "", 0));
  ASSERT_TRUE(listed);
  // The aborted upload was the only one in this test, so an empty prefix finds nothing.
  EXPECT_TRUE(listed->uploads.empty());
  // A limit of zero has to appear in the request target as it is.
  EXPECT_NE(journal_of("ListMultipartUploads").back().target.find("max-uploads=0"),
            std::string::npos);
}

}  // namespace
}  // namespace kivnativeclient_core
