/*
 * Runs the multipart operations against an emulated service and checks both what the caller gets
 * back and what the service saw. Most tests follow one path: create an upload, send a part with
 * its upload id, then look at the result and at the emulator's journal of requests. Faults are
 * added before the call they should disturb, and the journal then shows how many attempts were
 * made and how long their bodies were. The last test stays without an upload, because its inputs
 * must fail before any request goes out.
 */
#include "orv_kiv_sdk/asynchronous/kiv/multipart_operations.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"
#include "orv_kiv_sdk/asynchronous/kiv/upload_test_support.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/crc/crc64.h"
#include "platform/http/body.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

namespace http = platform::http;
using test_support::chunks_of;
using test_support::EmulatorClient;
using test_support::stored_object;
using test_support::TempFile;

// An error holds either a client or a server part. The server part is read only when there is no
// client part, so tests can compare the text without knowing which side refused.
std::string message_of(const KivError& error) {
  return error.client() ? error.client()->message : error.server()->message;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own emulator client
// and its counts of journal entries do not depend on other tests.
class MultipartTest : public ::testing::Test {
 protected:
  // Starts an upload and returns its id, or an empty string after recording a failure. It uses
  // EXPECT because the ASSERT macros return without a value and so cannot stand in a function that
  // returns a string.
  std::string create(const std::string& key) {
    auto input =
        orv_kiv_sdk::internal::make_object_input<CreateMultipartUploadInput>(env_.bucket(), key);
    auto created = env_.run(create_multipart_upload(env_.client(), input));
    EXPECT_TRUE(created) << created.error().format_message();
    if (!created) return {};
    EXPECT_EQ(created->key, key);
    return created->upload_id;
  }

  // Fills in the input without checking it, so the tests can also use it to build parts with an
  // empty id, an empty key or a negative number.
  UploadPartFromBufferInput buffer_part(const std::string& key, const std::string& upload_id,
                                        std::int64_t number, ChunkList content) {
    auto input =
        orv_kiv_sdk::internal::make_object_input<UploadPartFromBufferInput>(env_.bucket(), key);
    input.upload_id = upload_id;
    input.part_number = number;
    input.content = std::move(content);
    return input;
  }

  EmulatorClient env_;
};

TEST_F(MultipartTest, PartsFromBufferAndFileCompleteIntoOneObject) {
  const std::string upload_id = create("big");
  ASSERT_FALSE(upload_id.empty());

  // The chunks are 6 and 10 bytes long and travel as one body of 16 bytes. The CRC-64 expected
  // below is that of the joined text, so the split into chunks must not show in it.
  auto first = buffer_part("big", upload_id, 1, chunks_of({"hello ", "multipart "}));
  auto one = env_.run(upload_part_from_buffer(env_.client(), first));
  ASSERT_TRUE(one) << one.error().format_message();
  EXPECT_EQ(one->part_number, 1);
  EXPECT_FALSE(one->etag.empty());
  EXPECT_EQ(one->hash_crc64ecma, platform::crc::crc64(std::string_view("hello multipart ")));

  TempFile file("xxworld of partsyy");
  auto second =
      orv_kiv_sdk::internal::make_object_input<UploadPartFromFileInput>(env_.bucket(), "big");
  second.upload_id = upload_id;
  second.part_number = 2;
  second.file_path = file.path();
  // Offset 2 skips "xx" and a part size of 14 takes exactly "world of parts", leaving "yy" unread.
  // A mistake in either number would bring padding into the finished object.
  second.offset = 2;
  second.part_size = 14;
  auto two = env_.run(upload_part_from_file(env_.client(), second));
  ASSERT_TRUE(two) << two.error().format_message();
  EXPECT_EQ(two->part_number, 2);

  auto complete =
      orv_kiv_sdk::internal::make_object_input<CompleteMultipartUploadInput>(env_.bucket(), "big");
  complete.upload_id = upload_id;
  // Completing needs the etag the service gave for each part, so both uploads must have succeeded
  // before this list can be built.
  complete.parts = {UploadedPart{.part_number = 1, .etag = one->etag},
                    UploadedPart{.part_number = 2, .etag = two->etag}};
  auto done = env_.run(complete_multipart_upload(env_.client(), complete));
  ASSERT_TRUE(done) << done.error().format_message();
  EXPECT_EQ(done->key, "big");
  EXPECT_FALSE(done->etag.empty());
  // The checksum in the answer covers the whole object, that is both parts joined in order, not
  // the last part alone.
  EXPECT_EQ(done->hash_crc64ecma,
            platform::crc::crc64(std::string_view("hello multipart world of parts")));
  EXPECT_EQ(stored_object(env_, "big"), "hello multipart world of parts");

  // The journal holds the four multipart requests alone, although it is taken after stored_object
  // has read the object back. Each operation was therefore sent exactly once.
  const auto journal = env_.journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].operation, "CreateMultipartUpload");
  EXPECT_EQ(journal[1].operation, "UploadPart");
  EXPECT_EQ(journal[1].body_length, 16u);
  EXPECT_EQ(journal[2].operation, "UploadPart");
  EXPECT_EQ(journal[2].body_length, 14u);
  EXPECT_EQ(journal[3].operation, "CompleteMultipartUpload");
}

TEST_F(MultipartTest, ListShowsAnOpenUploadUntilItIsAborted) {
  const std::string upload_id = create("pending/a");
  ASSERT_FALSE(upload_id.empty());

  ListMultipartUploadsInput list;
  list.bucket = env_.bucket();
  // The prefix matches "pending/a", so the one upload opened above is the only entry expected. The
  // same list input is used again after the abort, which makes the two answers comparable.
  list.prefix = "pending/";
  auto listed = env_.run(list_multipart_uploads(env_.client(), list));
  ASSERT_TRUE(listed) << listed.error().format_message();
  ASSERT_EQ(listed->uploads.size(), 1u);
  EXPECT_EQ(listed->uploads[0].key, "pending/a");
  EXPECT_EQ(listed->uploads[0].upload_id, upload_id);
  EXPECT_TRUE(listed->uploads[0].initiated_time);
  EXPECT_EQ(listed->request_info.status_code, 200);

  auto abort = orv_kiv_sdk::internal::make_object_input<AbortMultipartUploadInput>(env_.bucket(),
                                                                                   "pending/a");
  abort.upload_id = upload_id;
  auto aborted = env_.run(abort_multipart_upload(env_.client(), abort));
  ASSERT_TRUE(aborted) << aborted.error().format_message();
  EXPECT_GE(aborted->request_info.status_code, 200);

  auto after = env_.run(list_multipart_uploads(env_.client(), list));
  ASSERT_TRUE(after) << after.error().format_message();
  EXPECT_TRUE(after->uploads.empty());
  EXPECT_EQ(env_.journal_of("AbortMultipartUpload").size(), 1u);
}

TEST_F(MultipartTest, StreamPartIsNeverResent) {
  const std::string upload_id = create("s");
  // The first UploadPart is answered with 503, the same fault the buffer and file tests below
  // recover from. Here it has to reach the caller as a server error.
  env_.add_fault("op=UploadPart,nth=1,action=status,status=503");
  auto input = orv_kiv_sdk::internal::make_object_input<UploadPartInput>(env_.bucket(), "s");
  input.upload_id = upload_id;
  input.part_number = 1;
  input.content_length = 4;
  input.content->stream = http::buffers_body({platform::bytes::Bytes::copy_of("abcd")});
  auto out = env_.run(upload_part(env_.client(), input));
  ASSERT_FALSE(out);
  ASSERT_TRUE(out.error().is_server());
  EXPECT_EQ(out.error().server()->status_code, 503);
  // One journal entry proves that no second attempt was made, and the empty stream below shows
  // that the operation took the body out of the caller's input. Sending the part again needs a new
  // stream.
  EXPECT_EQ(env_.journal_of("UploadPart").size(), 1u);
  EXPECT_FALSE(input.content->stream);
}

TEST_F(MultipartTest, BufferPartIsResentWholeAfter503) {
  const std::string upload_id = create("b");
  // The first attempt fails with 503 and the second must carry all three chunks again: 3 + 4 + 3 =
  // 10 bytes.
  env_.add_fault("op=UploadPart,nth=1,action=status,status=503");
  auto input = buffer_part("b", upload_id, 3, chunks_of({"012", "3456", "789"}));
  auto out = env_.run(upload_part_from_buffer(env_.client(), input));
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(out->part_number, 3);
  const auto parts = env_.journal_of("UploadPart");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].status, 503u);
  EXPECT_EQ(parts[1].body_length, 10u);
  // The attempt number counts from zero, so the second request in the journal reports attempt=1.
  EXPECT_EQ(parts[1].attempt, "attempt=1; max=3");
  // The caller's chunks are untouched by the attempts.
  ASSERT_TRUE(input.content);
  EXPECT_EQ(input.content->chunks.size(), 3u);
}

TEST_F(MultipartTest, FilePartIsReadAgainForARetriedAttempt) {
  const std::string upload_id = create("f");
  env_.add_fault("op=UploadPart,nth=1,action=status,status=503");
  TempFile file("0123456789");
  auto input =
      orv_kiv_sdk::internal::make_object_input<UploadPartFromFileInput>(env_.bucket(), "f");
  input.upload_id = upload_id;
  input.part_number = 1;
  input.file_path = file.path();
  // No part size is set, so the part runs from the offset to the end of the file: offset 4 of ten
  // bytes leaves "456789", 6 bytes. The retried attempt must start at the offset again, not where
  // the first one stopped reading.
  input.offset = 4;
  auto out = env_.run(upload_part_from_file(env_.client(), input));
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(out->hash_crc64ecma, platform::crc::crc64(std::string_view("456789")));
  const auto parts = env_.journal_of("UploadPart");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].body_length, 6u);
}

TEST_F(MultipartTest, WrongCrc64OfAPartFailsWithBothValues) {
  const std::string upload_id = create("c");
  env_.add_fault("op=UploadPart,nth=1,action=wrong_checksum");
  auto input = buffer_part("c", upload_id, 1, chunks_of({"checked"}));
  auto out = env_.run(upload_part_from_buffer(env_.client(), input));
  ASSERT_FALSE(out);
  const std::uint64_t actual = platform::crc::crc64(std::string_view("checked"));
  // The emulator's false checksum is the true one XORed with this constant. As the constant is not
  // zero, the two values differ whatever the content is. In the message, "expect" is the value the
  // service told and "actual" the one computed from the bytes sent.
  const std::uint64_t told = actual ^ 0x5a5a5a5a5a5a5a5aull;
  EXPECT_EQ(message_of(out.error()), fmt::format("expect crc64 {}, actual crc64 {}", told, actual));
  // A checksum error is not a network failure: one attempt only.
  EXPECT_EQ(env_.journal_of("UploadPart").size(), 1u);
}

// The CRC-64 handed with the chunks is what the service's answer is checked
// against: a wrong one fails although the bytes arrived intact, the right one
// passes, on a resent attempt too.
TEST_F(MultipartTest, HandedCrc64OfTheChunksStandsForTheDigest) {
  const std::uint64_t actual = platform::crc::crc64(std::string_view("handed over"));
  // One row per upload: the key also labels failures, `handed` is the CRC-64 given with the
  // chunks, `resent` asks for a 503 fault before the upload, and `passes` is the expected outcome.
  struct Case {
    std::string key;
    std::uint64_t handed;
    bool resent;
    bool passes;
  };
  // Adding 1 always gives a different value, since unsigned arithmetic wraps around even at the
  // maximum.
  for (const Case& c : {Case{"right", actual, false, true}, Case{"wrong", actual + 1, false, false},
                        Case{"resent", actual, true, true}}) {
    const std::string upload_id = create(c.key);
    if (c.resent) env_.add_fault("op=UploadPart,nth=1,action=status,status=503");
    auto input = buffer_part(c.key, upload_id, 1, chunks_of({"handed", " over"}));
    input.content_crc64 = c.handed;
    auto out = env_.run(upload_part_from_buffer(env_.client(), input));
    if (c.passes) {
      ASSERT_TRUE(out) << c.key << ": " << out.error().format_message();
      EXPECT_EQ(out->hash_crc64ecma, actual) << c.key;
    } else {
      ASSERT_FALSE(out) << c.key;
      // The service's value is the true one here and the handed value takes the place of "actual",
      // which shows that the handed CRC-64 was compared and not one computed from the chunks.
      EXPECT_EQ(message_of(out.error()),
                fmt::format("expect crc64 {}, actual crc64 {}", actual, c.handed));
    }
  }
}

TEST_F(MultipartTest, MissingCrc64HeaderIsNoComparison) {
  const std::string upload_id = create("m");
  // The answer arrives without its checksum header. The part must still succeed, and the output
  // then reports 0, which here means that no checksum was given.
  env_.add_fault("op=UploadPart,nth=1,action=missing_checksum");
  auto input = buffer_part("m", upload_id, 1, chunks_of({"unchecked"}));
  auto out = env_.run(upload_part_from_buffer(env_.client(), input));
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(out->hash_crc64ecma, 0u);
}

TEST_F(MultipartTest, PartCopyCopiesTheRequestedRange) {
  auto put = PutObjectFromBufferInput::make(env_.bucket(), "source");
  put.set_content({platform::bytes::Bytes::copy_of("0123456789")});
  ASSERT_TRUE(env_.run(put_object_from_buffer(env_.client(), put)));
  const std::string upload_id = create("copied");

  auto copy =
      orv_kiv_sdk::internal::make_object_input<UploadPartCopyInput>(env_.bucket(), "copied");
  copy.upload_id = upload_id;
  copy.part_number = 1;
  copy.src_bucket = env_.bucket();
  copy.src_key = "source";
  // Both ends of the range are inclusive: 2 to 5 copies the four bytes "2345" out of "0123456789".
  copy.copy_source_range_start = 2;
  copy.copy_source_range_end = 5;
  auto part = env_.run(upload_part_copy(env_.client(), copy));
  ASSERT_TRUE(part) << part.error().format_message();
  EXPECT_EQ(part->part_number, 1);
  EXPECT_FALSE(part->etag.empty());

  auto complete = orv_kiv_sdk::internal::make_object_input<CompleteMultipartUploadInput>(
      env_.bucket(), "copied");
  complete.upload_id = upload_id;
  complete.parts = {UploadedPart{.part_number = 1, .etag = part->etag}};
  // The copied bytes can be checked only through the finished object, so the upload is completed
  // with its single part before reading it back.
  ASSERT_TRUE(env_.run(complete_multipart_upload(env_.client(), complete)));
  EXPECT_EQ(stored_object(env_, "copied"), "2345");
}

// Inputs the translation refuses: nothing reaches the service.
TEST_F(MultipartTest, BadInputFailsBeforeAnythingIsSent) {
  // Each input below is meant to fail on one particular check, so the message tells which check
  // refused it. The id "id" belongs to no upload, which does not matter because the service is
  // never asked.
  auto no_id = buffer_part("k", "", 1, chunks_of({"x"}));
  auto bad_number = buffer_part("k", "id", -1, chunks_of({"x"}));
  auto empty_key = buffer_part("", "id", 1, chunks_of({"x"}));
  auto copy = orv_kiv_sdk::internal::make_object_input<UploadPartCopyInput>(env_.bucket(), "k");
  copy.upload_id = "id";
  copy.part_number = 1;
  copy.src_bucket = env_.bucket();
  copy.src_key = "source";
  // The unit is "items" instead of "bytes", so the text is refused for its format although its
  // numbers form a valid range.
  copy.copy_source_range = "items=1-2";
  auto complete =
      orv_kiv_sdk::internal::make_object_input<CompleteMultipartUploadInput>(env_.bucket(), "k");
  // The part list is filled in, so the missing upload id is the reason for the refusal. The abort
  // input lacks its id in the same way.
  complete.parts = {UploadedPart{.part_number = 1, .etag = "e"}};
  auto abort =
      orv_kiv_sdk::internal::make_object_input<AbortMultipartUploadInput>(env_.bucket(), "k");
  auto file_part =
      orv_kiv_sdk::internal::make_object_input<UploadPartFromFileInput>(env_.bucket(), "k");
  file_part.upload_id = "id";
  file_part.part_number = 1;
  // The file does not exist either. Getting the offset message shows that the offset is checked
  // before the file is opened.
  file_part.offset = -1;
  file_part.file_path = "/no/such/file";

  struct Case {
    std::string_view name;
    KivResult<std::string> outcome;
    std::string_view message;
  };
  // Brings results of different output types to one type so that they fit in one table. The output
  // of a call that wrongly succeeds is dropped and replaced by "sent", while an error is moved
  // through unchanged.
  auto message = [](auto result) -> KivResult<std::string> {
    if (!result) return std::unexpected(std::move(result.error()));
    return std::string("sent");
  };
  // The operations run while this array is being initialised, one after the other in the order
  // written. All of them are over before the loop looks at the first outcome.
  const Case cases[] = {
      {"empty upload id", message(env_.run(upload_part_from_buffer(env_.client(), no_id))),
       "empty upload id"},
      {"part number", message(env_.run(upload_part_from_buffer(env_.client(), bad_number))),
       "invalid part number"},
      {"empty key", message(env_.run(upload_part_from_buffer(env_.client(), empty_key))),
       "invalid object name"},
      {"copy range", message(env_.run(upload_part_copy(env_.client(), copy))),
       "invalid copy source range format"},
      {"complete without id", message(env_.run(complete_multipart_upload(env_.client(), complete))),
       "empty upload id"},
      {"abort without id", message(env_.run(abort_multipart_upload(env_.client(), abort))),
       "empty upload id"},
      {"file offset", message(env_.run(upload_part_from_file(env_.client(), file_part))),
       "invalid offset for upload part"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome) << c.name;
    EXPECT_EQ(message_of(c.outcome.error()), c.message) << c.name;
  }
  // Checked after all seven calls, so a single request from any of them would fail the test.
  EXPECT_TRUE(env_.journal().empty());
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::kiv
