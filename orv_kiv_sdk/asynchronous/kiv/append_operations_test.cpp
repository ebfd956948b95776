/*
 * Runs buffer and file appends and modifies against an emulated service and judges them by the
 * returned output, the stored object and the journal of requests that arrived. One fixture uses
 * the emulator's default bucket, where an append goes out as AppendObject; the other sets up a
 * bucket of type "hns", where it goes out as PutObject or ModifyObject. Appends that continue an
 * object are chained: each passes on the offset and CRC-64 that the one before returned. A fault
 * rule must be added before the call it is to hit.
 */
#include "orv_kiv_sdk/asynchronous/kiv/append_operations.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"
#include "orv_kiv_sdk/asynchronous/kiv/upload_test_support.h"
#include "platform/crc/crc64.h"
#include "platform/http/headers.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

using test_support::chunks_of;
using test_support::EmulatorClient;
using test_support::EmulatorClientOptions;
using test_support::stored_object;
using test_support::TempFile;

// Keeps the journal's order, so comparing the whole list checks the kind, the number and the
// sequence of requests at once.
std::vector<std::string> operations(const EmulatorClient& env) {
  std::vector<std::string> out;
  for (const auto& entry : env.journal()) out.push_back(entry.operation);
  return out;
}

// Leaves content_length and pre_hash_crc64 at their defaults; a caller that continues an object or
// needs a known length sets them on the result.
AppendObjectFromBufferInput append_input(const std::string& bucket, std::string key,
                                         std::int64_t offset, ChunkList content) {
  auto input = AppendObjectFromBufferInput::make(bucket, std::move(key));
  input.offset = offset;
  input.content = std::move(content);
  return input;
}

// gtest builds a new fixture for each test, so every test starts with its own emulator, journal
// and client cache.
class FnsAppendTest : public ::testing::Test {
 protected:
  // `before`: the object's CRC-64 so far, which the answer's CRC-64 covers.
  KivResult<AppendObjectOutput> append(std::string key, std::int64_t offset, ChunkList content,
                                       std::uint64_t before = 0) {
    // A named local, because the operation takes its input by non-const reference and reads it
    // while running; run() returns the finished result before the local goes out of scope.
    auto input = append_input(env_.bucket(), std::move(key), offset, std::move(content));
    input.pre_hash_crc64 = before;
    return env_.run(append_object_from_buffer(env_.client(), input));
  }
  EmulatorClient env_;
};

TEST_F(FnsAppendTest, AppendsGoOnAtTheNextOffset) {
  auto first = append("log", 0, chunks_of({"hello"}));
  ASSERT_TRUE(first) << first.error().format_message();
  // Five bytes written at offset 0 make 5 the next offset; the second append adds 4 + 2 bytes and
  // so ends at 11.
  EXPECT_EQ(first->next_offset, 5);
  // The CRC-64 of the first answer has to go in: the second answer's value covers all eleven
  // bytes, not just the six sent here, and the two are compared.
  auto second = append("log", first->next_offset, chunks_of({" wor", "ld"}), first->hash_crc64ecma);
  ASSERT_TRUE(second) << second.error().format_message();
  EXPECT_EQ(second->next_offset, 11);
  EXPECT_EQ(second->hash_crc64ecma, platform::crc::crc64(std::string_view("hello world")));

  // The file variant goes on from the same chain: 11 + 2 bytes gives 13.
  TempFile file("!!");
  auto from_file = AppendObjectFromFileInput::make(env_.bucket(), "log");
  from_file.offset = second->next_offset;
  from_file.pre_hash_crc64 = second->hash_crc64ecma;
  from_file.file_path = file.path();
  auto third = env_.run(append_object_from_file(env_.client(), from_file));
  ASSERT_TRUE(third) << third.error().format_message();
  EXPECT_EQ(third->next_offset, 13);
  EXPECT_EQ(stored_object(env_, "log"), "hello world!!");
  // The bucket's type is asked once and then cached.
  EXPECT_EQ(operations(env_), (std::vector<std::string>{"HeadBucket", "AppendObject",
                                                        "AppendObject", "AppendObject"}));
}

TEST_F(FnsAppendTest, WrongOffsetIsTheServiceErrorAndNotResent) {
  ASSERT_TRUE(append("obj", 0, chunks_of({"abc"})));
  // The object holds three bytes, so an append at offset 1 doesn't fit its end and is refused by
  // the service.
  auto wrong = append("obj", 1, chunks_of({"x"}));
  ASSERT_FALSE(wrong);
  ASSERT_TRUE(wrong.error().server());
  EXPECT_EQ(wrong.error().server()->status_code, 409);
  // One request for the good append and one for the refused one: the 409 was not tried again.
  EXPECT_EQ(env_.journal_of("AppendObject").size(), 2u);
  EXPECT_EQ(stored_object(env_, "obj"), "abc");

  // A negative offset is turned down in the client, so the journal stays at two requests.
  auto negative = append("obj", -1, chunks_of({"x"}));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().client()->message, "invalid offset for append object");
  EXPECT_EQ(env_.journal_of("AppendObject").size(), 2u);
}

TEST_F(FnsAppendTest, WrongCrc64FailsWithBothValues) {
  // The rule changes the checksum in the first answer only; the data itself is stored as sent.
  env_.add_fault("op=AppendObject,nth=1,action=wrong_checksum");
  auto out = append("crc", 0, chunks_of({"data"}));
  ASSERT_FALSE(out);
  // The message names the checksum from the answer first (here the altered one), then the one
  // computed over the bytes sent.
  const std::uint64_t actual = platform::crc::crc64(std::string_view("data"));
  EXPECT_EQ(out.error().client()->message, fmt::format("expect crc64 {}, actual crc64 {}",
                                                       actual ^ 0x5a5a5a5a5a5a5a5aull, actual));
}

// An append that may have taken effect is never resent; a refusal is.
TEST(AppendRetryTest, NetworkFailureAnd408AreNotResent) {
  // `attempts` is the number of AppendObject requests expected in the journal; two means that the
  // second one succeeded.
  struct Case {
    std::string_view fault;
    bool buffer;
    std::size_t attempts;
  };
  // Reset and 408 are tried with both kinds of input, as each has its own entry point. The 503 row
  // is the contrast: its rule has nth=1, so the resent request passes.
  const Case cases[] = {
      {"action=reset", true, 1},
      {"action=status,status=408", true, 1},
      {"action=reset", false, 1},
      {"action=status,status=408", false, 1},
      {"action=status,status=503", true, 2},
  };
  for (const Case& c : cases) {
    // A fresh emulator for each row lets nth=1 count from the start and keeps earlier rows out of
    // the journal.
    EmulatorClient env;
    TempFile file("abc");
    env.add_fault(fmt::format("op=AppendObject,nth=1,{}", c.fault));
    // Starts as an error, so a branch that assigned nothing could not pass for a success.
    KivResult<AppendObjectOutput> out = std::unexpected(KivError::client_error("not run"));
    if (c.buffer) {
      auto input = append_input(env.bucket(), "k", 0, chunks_of({"abc"}));
      out = env.run(append_object_from_buffer(env.client(), input));
    } else {
      auto input = AppendObjectFromFileInput::make(env.bucket(), "k");
      input.file_path = file.path();
      out = env.run(append_object_from_file(env.client(), input));
    }
    EXPECT_EQ(env.journal_of("AppendObject").size(), c.attempts) << c.fault << c.buffer;
    EXPECT_EQ(out.has_value(), c.attempts == 2) << c.fault;
  }
}

TEST(ModifyRetryTest, NetworkFailureIsNotResent) {
  EmulatorClient env;
  auto put = PutObjectFromBufferInput::make(env.bucket(), "m");
  put.set_content({platform::bytes::Bytes::copy_of("0123")});
  ASSERT_TRUE(env.run(put_object_from_buffer(env.client(), put)));
  // The rule names ModifyObject, so it can't touch the put that sets up the object. The two bytes
  // at offset 2 lie within the four stored, which leaves the reset as the cause of the failure.
  env.add_fault("op=ModifyObject,nth=1,action=reset");
  auto modify = ModifyObjectFromBufferInput::make(env.bucket(), "m");
  modify.offset = 2;
  modify.content = chunks_of({"xy"});
  EXPECT_FALSE(env.run(modify_object_from_buffer(env.client(), modify)));
  EXPECT_EQ(env.journal_of("ModifyObject").size(), 1u);
}

// The counterpart for a bucket with a hierarchical namespace, where the journal shows which
// request an append was turned into.
class HnsAppendTest : public ::testing::Test {
 protected:
  // The list holds this one bucket, so env_.bucket() is the "hns" one in every test of the
  // fixture.
  HnsAppendTest()
      : env_(EmulatorClientOptions{
            .buckets = {emulator::BucketSpec{.name = "hbkt", .type = "hns"}}}) {}

  // Takes content_length as well, because it decides, together with the offset, whether the object
  // is headed first.
  KivResult<AppendObjectOutput> append(std::string key, std::int64_t offset, ChunkList content,
                                       std::int64_t content_length, std::uint64_t before = 0) {
    auto input = append_input(env_.bucket(), std::move(key), offset, std::move(content));
    input.content_length = content_length;
    input.pre_hash_crc64 = before;
    // Sent along on every call, so that a test can check whether the header reaches the request
    // that replaces the append.
    input.request_header = std::map<std::string, std::string>{{"x-kiv-meta-extra", "1"}};
    return env_.run(append_object_from_buffer(env_.client(), input));
  }

  // Looks at the latest request of that operation. The result is empty both when there was no such
  // request and when it lacks the header, so a test for absence should check the operations too.
  std::optional<std::string_view> header_of(const std::string& operation, std::string_view name) {
    auto entries = env_.journal_of(operation);
    if (entries.empty()) return std::nullopt;
    // The returned view points into this entry, hence the copy in a member; the next call
    // overwrites it and ends the life of an earlier view.
    held_ = std::move(entries.back());
    return platform::http::find_header(held_.headers, name);
  }

  EmulatorClient env_;
  emulator::JournalEntry held_;
};

TEST_F(HnsAppendTest, AppendOnAMissingObjectBecomesAPut) {
  // The chunks add up to 2 + 2 + 1 = 5 bytes, the content_length given.
  auto out = append("new", 0, chunks_of({"ab", "cd", "e"}), 5);
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(out->next_offset, 5);
  EXPECT_EQ(out->hash_crc64ecma, platform::crc::crc64(std::string_view("abcde")));
  EXPECT_EQ(stored_object(env_, "new"), "abcde");
  EXPECT_EQ(operations(env_), (std::vector<std::string>{"HeadBucket", "HeadObject", "PutObject"}));
  // The caller's extra headers belong to an append request only.
  EXPECT_FALSE(header_of("PutObject", "x-kiv-meta-extra"));
}

TEST_F(HnsAppendTest, OffsetZeroOnANonEmptyObjectFailsBeforeWriting) {
  ASSERT_TRUE(append("full", 0, chunks_of({"12345"}), 5));
  // Only the second append is to be counted. Its journal has no HeadBucket, since the first append
  // already cached the bucket's type.
  env_.clear_journal();
  auto out = append("full", 0, chunks_of({"x"}), 1);
  ASSERT_FALSE(out);
  // "expected" is the size of the stored object, "actual" the offset asked for.
  EXPECT_EQ(out.error().client()->message, "invalid offset,  expected 5, actual 0");
  EXPECT_EQ(operations(env_), (std::vector<std::string>{"HeadObject"}));
  EXPECT_EQ(stored_object(env_, "full"), "12345");
}

TEST_F(HnsAppendTest, LaterAppendsBecomeModifiesAtTheOffset) {
  auto first = append("doc", 0, chunks_of({"12345"}), 5);
  ASSERT_TRUE(first);
  env_.clear_journal();
  // At offset 5 no HeadObject is sent, so there is no ETag to bind the modify to and no if-match
  // header. The three bytes end at 5 + 3 = 8.
  auto out = append("doc", 5, chunks_of({"678"}), -1, first->hash_crc64ecma);
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(out->next_offset, 8);
  EXPECT_EQ(stored_object(env_, "doc"), "12345678");
  EXPECT_EQ(operations(env_), (std::vector<std::string>{"ModifyObject"}));
  EXPECT_FALSE(header_of("ModifyObject", "if-match"));

  TempFile file("9");
  auto from_file = AppendObjectFromFileInput::make(env_.bucket(), "doc");
  from_file.offset = 8;
  from_file.pre_hash_crc64 = out->hash_crc64ecma;
  from_file.file_path = file.path();
  auto third = env_.run(append_object_from_file(env_.client(), from_file));
  ASSERT_TRUE(third) << third.error().format_message();
  EXPECT_EQ(third->next_offset, 9);
  EXPECT_EQ(stored_object(env_, "doc"), "123456789");
}

TEST_F(HnsAppendTest, EmptyObjectIsModifiedUnderItsEtag) {
  auto empty = PutObjectFromBufferInput::make(env_.bucket(), "empty");
  empty.set_content({});
  ASSERT_TRUE(env_.run(put_object_from_buffer(env_.client(), empty)));
  // HeadBucket still shows up after this, because the put before it did not look up the bucket's
  // type.
  env_.clear_journal();
  auto out = append("empty", 0, chunks_of({"abc"}), 3);
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(out->next_offset, 3);
  EXPECT_EQ(operations(env_),
            (std::vector<std::string>{"HeadBucket", "HeadObject", "ModifyObject"}));
  // The head request saw size 0, so offset 0 is right. The ETag ties the modify to that very
  // object: if another writer replaced it in between, the condition would no longer hold.
  EXPECT_TRUE(header_of("ModifyObject", "if-match"));
  EXPECT_EQ(stored_object(env_, "empty"), "abc");
}

TEST_F(HnsAppendTest, MissingObjectFromAFileBecomesAPutOfTheFile) {
  TempFile file("from file");
  auto input = AppendObjectFromFileInput::make(env_.bucket(), "nf");
  // The byte count of "from file". It must be set for the object to be headed, which is how its
  // absence is noticed and a put chosen.
  input.content_length = 9;
  input.file_path = file.path();
  auto out = env_.run(append_object_from_file(env_.client(), input));
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(out->next_offset, 9);
  EXPECT_EQ(stored_object(env_, "nf"), "from file");
  EXPECT_EQ(env_.journal_of("PutObject").size(), 1u);
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::kiv
