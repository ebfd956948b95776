/*
 * Checks uploads from a local file at two levels: whole puts against an emulator, whose journal
 * and stored objects show what arrived, and the translation step alone, which needs only a runtime
 * and a configuration. The whole puts cover the repeat after a failure, a declared length, an
 * empty path and failures before or during sending; the translation tests look at the request's
 * header, body and query before anything is sent.
 */
#include "orv_kiv_sdk/asynchronous/kiv/file_operations.h"

#include <gtest/gtest.h>

#include "orv_kiv_sdk/asynchronous/kiv/file_requests.h"
#include "orv_kiv_sdk/asynchronous/kiv/upload_test_support.h"
#include "platform/crc/crc64.h"
#include "platform/http/headers.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

using test_support::EmulatorClient;
using test_support::EmulatorClientOptions;
using test_support::stored_object;
using test_support::TempFile;

// Leaves the content length undeclared, so the file's own size is sent unless a test sets it.
PutObjectFromFileInput put_input(const EmulatorClient& env, std::string key, std::string path) {
  auto input = PutObjectFromFileInput::make(env.bucket(), std::move(key));
  input.file_path = std::move(path);
  return input;
}

TEST(PutFromFileTest, RetriedAttemptSendsTheWholeFileAgain) {
  EmulatorClient env;
  TempFile file("file content");
  // Only the first put fails, so the second request is the retry.
  env.add_fault("op=PutObject,nth=1,action=status,status=503");
  auto input = put_input(env, "f", file.path());
  auto out = env.run(put_object_from_file(env.client(), input));
  ASSERT_TRUE(out) << out.error().format_message();
  // The hash is compared with one computed here from the full text, so a retry that sent only a
  // remainder would show.
  EXPECT_EQ(out->hash_crc64ecma, platform::crc::crc64(std::string_view("file content")));
  const auto puts = env.journal_of("PutObject");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].status, 503u);
  // All 12 bytes of "file content" go out again because the file is opened afresh for the attempt.
  EXPECT_EQ(puts[1].body_length, 12u);
  EXPECT_EQ(platform::http::find_header(puts[1].headers, "content-length"), "12");
  EXPECT_EQ(stored_object(env, "f"), "file content");
}

TEST(PutFromFileTest, DeclaredLengthCutsTheFile) {
  EmulatorClient env;
  TempFile file("abcdef");
  auto input = put_input(env, "cut", file.path());
  // Of the six bytes only the first three, "abc", are sent.
  input.content_length = 3;
  auto out = env.run(put_object_from_file(env.client(), input));
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(stored_object(env, "cut"), "abc");
}

TEST(PutFromFileTest, FailuresBeforeOrWhileSending) {
  // Without retries a failure is returned after the first attempt.
  EmulatorClient env(EmulatorClientOptions{.max_retry_count = 0});
  TempFile file("short");
  auto missing = put_input(env, "m", "/no/such/dir/file");
  auto no_file = env.run(put_object_from_file(env.client(), missing));
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().client()->message, "open file error");

  auto no_key = put_input(env, "", file.path());
  auto keyless = env.run(put_object_from_file(env.client(), no_key));
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().client()->message, "invalid object name");

  auto too_long = put_input(env, "long", file.path());
  // Ten bytes are declared for a file of five; the put must fail and leave no object.
  too_long.content_length = 10;
  EXPECT_FALSE(env.run(put_object_from_file(env.client(), too_long)));
  EXPECT_EQ(stored_object(env, "long"), std::nullopt);
}

TEST(PutFromFileTest, EmptyPathWithCrcOnStoresAnEmptyObject) {
  EmulatorClient env;
  // An empty path means no file body at all, yet the put still succeeds and stores an empty
  // object.
  auto input = put_input(env, "empty", "");
  auto out = env.run(put_object_from_file(env.client(), input));
  ASSERT_TRUE(out) << out.error().format_message();
  EXPECT_EQ(stored_object(env, "empty"), "");
}

TEST(FileRequestsTest, PutWithEmptyPathHasNoBody) {
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.worker_threads = 1}};
  const auto config = config::default_client_config();
  auto input = PutObjectFromFileInput::make("bkt", "k");
  auto request = runtime.block_on(file::from_file_request(runtime, input, config));
  ASSERT_TRUE(request) << request.error().format_message();
  EXPECT_EQ(request->operation, "PutObjectFromFile");
  EXPECT_EQ(request->method, HttpMethod::Put);
  // No file is opened, so there is neither a body nor a length taken from one.
  EXPECT_FALSE(request->body);
  EXPECT_FALSE(request->header.contains("Content-Length"));

  TempFile file("12345");
  input.file_path = file.path();
  auto sized = runtime.block_on(file::from_file_request(runtime, input, config));
  ASSERT_TRUE(sized) << sized.error().format_message();
  EXPECT_EQ(sized->header.at("Content-Length"), "5");
  // The declared 3 replaces the file's size of 5 both in the header and in the length of the body.
  input.content_length = 3;
  auto declared = runtime.block_on(file::from_file_request(runtime, input, config));
  ASSERT_TRUE(declared) << declared.error().format_message();
  EXPECT_EQ(declared->header.at("Content-Length"), "3");
  EXPECT_EQ(declared->body->length, 3u);
}

TEST(FileRequestsTest, AppendBecomesPutWithoutConditions) {
  auto append = AppendObjectFromFileInput::make("bkt", "k");
  append.content_type = "text/plain";
  append.grant_full_control = "a";
  append.grant_read = "b";
  append.grant_read_acp = "c";
  append.grant_write = "d";
  append.grant_write_acp = "e";
  append.if_match = "m";
  append.if_none_match = "n";
  append.offset = 9;
  append.content_length = 4;
  append.meta = {{"x", "y"}};
  append.traffic_limit = 800;
  append.request_host = "h";
  // The append input sets conditions and a request host on purpose: the checks below show that
  // these stay empty in the put.
  PutObjectBasicInput put = file::to_stream_input(append);
  EXPECT_EQ(put.bucket, "bkt");
  EXPECT_EQ(put.key, "k");
  EXPECT_EQ(put.content_type, "text/plain");
  EXPECT_EQ(put.grant_full_control, "a");
  EXPECT_EQ(put.grant_write_acp, "e");
  EXPECT_EQ(put.content_length, 4);
  EXPECT_EQ(put.meta, append.meta);
  EXPECT_EQ(put.traffic_limit, 800);
  EXPECT_TRUE(put.if_match.empty());
  EXPECT_TRUE(put.if_none_match.empty());
  EXPECT_TRUE(put.request_host.empty());
}

TEST(FileRequestsTest, NegativeOffsetsFailBeforeTheFileIsOpened) {
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.worker_threads = 1}};
  const auto config = config::default_client_config();
  auto append = AppendObjectFromFileInput::make("bkt", "k");
  append.offset = -1;
  // This path cannot be opened, so an offset message instead of "open file error" proves that the
  // offset is checked first.
  append.file_path = "/no/such/file";
  auto appended = runtime.block_on(file::from_file_request(runtime, append, config));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().client()->message, "invalid offset for append object");

  auto modify = ModifyObjectFromFileInput::make("bkt", "k");
  modify.offset = -1;
  modify.file_path = "/no/such/file";
  auto modified = runtime.block_on(file::from_file_request(runtime, modify, config));
  ASSERT_FALSE(modified);
  EXPECT_EQ(modified.error().client()->message, "invalid offset for modify object");

  TempFile file("12345");
  // The offset is a place in the object, not in the file: all 5 bytes are still sent and the 3
  // goes into the query.
  modify.offset = 3;
  modify.file_path = file.path();
  auto ok = runtime.block_on(file::from_file_request(runtime, modify, config));
  ASSERT_TRUE(ok) << ok.error().format_message();
  EXPECT_EQ(ok->operation, "ModifyObjectFromFile");
  EXPECT_EQ(ok->header.at("Content-Length"), "5");
  EXPECT_EQ(ok->query->at("offset"), "3");
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::kiv
