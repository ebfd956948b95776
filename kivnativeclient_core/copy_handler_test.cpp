/*
 * Tests the part plan as plain arithmetic and the background copy against a fake service with a
 * source and a destination bucket. The fixture's make builds the client, start begins a copy of
 * the source object, and wait blocks for its stored outcome. Tests about limits and cancels put a
 * gate on one operation before the copy starts, which holds requests there while arrivals and call
 * counts are checked; the gate is opened before the outcome is awaited.
 */
#include "kivnativeclient_core/copy_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

namespace asio = boost::asio;
using test_support::FakeCall;
using test_support::FakeUniClient;
using test_support::make_client;
using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1 << 20;

// Gives the abort, which has no result of its own, a KivResult that the fixture can run and assert
// on.
asio::awaitable<KivResult<void>> abort_copy(std::shared_ptr<CopyHandler> handler) {
  co_await copy_handler::abort_copy_upload(std::move(handler));
  co_return KivResult<void>{};
}

// Part copies run concurrently, so their recorded order is not fixed. The sort is by text, which
// puts bytes=16-19 before bytes=8-15.
std::vector<std::string> ranges_of(const std::vector<FakeCall>& calls) {
  std::vector<std::string> ranges;
  for (const auto& call : calls) ranges.push_back(call.args.at("copy_source_range"));
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

TEST(CopyPlan, PartSizesAndRanges) {
  const CopyRequest request{.src_bucket = "sb", .src_key = "sk"};
  struct Case {
    std::int64_t size;
    std::int64_t part_size;
    std::int64_t planned;
    std::size_t parts;
  };
  // Zero and a negative part size fall back to 8 MiB. Exactly 10000 parts of 8 MiB keep their
  // size, one byte more raises it by one byte, and the last case is the largest object that fits:
  // 10000 parts of 5 GiB.
  const Case cases[] = {
      {20 * kMiB, 8 * kMiB, 8 * kMiB, 3},
      {20 * kMiB, 0, 8 * kMiB, 3},
      {20 * kMiB, -5, 8 * kMiB, 3},
      {10000 * 8 * kMiB, 8 * kMiB, 8 * kMiB, 10000},
      {10000 * 8 * kMiB + 1, 8 * kMiB, 8 * kMiB + 1, 10000},
      {10000 * copy_handler::kMaxPartSize, 8 * kMiB, copy_handler::kMaxPartSize, 10000},
  };
  for (const auto& c : cases) {
    auto planned = copy_handler::plan_part_size(c.size, c.part_size, request);
    ASSERT_TRUE(planned) << c.size;
    EXPECT_EQ(*planned, c.planned) << c.size;
    const auto parts = copy_handler::plan_parts(c.size, *planned);
    ASSERT_EQ(parts.size(), c.parts) << c.size;
    EXPECT_EQ(parts.front().first, 0);
    EXPECT_EQ(parts.back().last, c.size - 1);
    EXPECT_EQ(parts.back().number, static_cast<std::int64_t>(c.parts));
  }
  EXPECT_EQ(copy_handler::plan_parts(20 * kMiB, 8 * kMiB),
            (std::vector<copy_handler::PlannedPart>{
                {0, 8388607, 1}, {8388608, 16777215, 2}, {16777216, 20971519, 3}}));
  auto too_large =
      copy_handler::plan_part_size(10000 * copy_handler::kMaxPartSize + 1, 8 * kMiB, request);
  // One byte above the limit would need parts of 5 GiB + 1, so the plan is refused.
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().client()->message, "The source key [sk] in bucket [sb] is too large");
}

// A client over a fake with a source bucket "s" and a destination bucket "d".
class CopyHandlerTest : public ::testing::Test {
 protected:
  // Replaces backend and client, closing the previous client first, so a test may call it again
  // for a fresh start. Part sizes are in bytes and tiny, which lets a 20-byte object go through
  // the multipart path.
  void make(std::int64_t part_size = 8, std::int64_t max_tasks = 0, std::int64_t shared = 0,
            bool crc = true) {
    if (made_.client) made_.client->close();
    backend_ = std::make_shared<FakeUniClient>();
    backend_->add_bucket("s");
    backend_->add_bucket("d");
    auto config = test_support::small_config();
    config.part_sizes.copy_part_size = part_size;
    config.max_upload_part_copy_tasks = max_tasks;
    config.shared_upload_part_copy_tasks = shared;
    config.enable_crc = crc;
    made_ = make_client(backend_, config);
    ASSERT_TRUE(made_.client);
  }
  void TearDown() override {
    if (made_.client) made_.client->close();
  }

  // The default is 20 bytes long: parts of 8 give 8 + 8 + 4, parts of 4 give five, and a part size
  // of 20 gives a single copy.
  test_support::FakeObject source(std::string data = "0123456789abcdefghij") {
    return backend_->put("s", "k", std::move(data));
  }
  // Sends the object's etag as the condition and its CRC-64 as the expected value unless crc
  // replaces it. The copy may still be running when this returns; a refused start fails the test
  // and gives nullptr.
  std::shared_ptr<CopyHandler> start(const test_support::FakeObject& object,
                                     std::optional<std::uint64_t> crc = std::nullopt,
                                     bool forbid_overwrite = false) {
    auto started = made_.client->run_blocking(made_.client->copy_with_handler(
        "d", "k2", "s", "k", object.etag, std::nullopt, std::nullopt, std::nullopt,
        static_cast<std::int64_t>(object.data.size()), crc.value_or(object.crc64), false,
        forbid_overwrite));
    EXPECT_TRUE(started) << started.error().format_message();
    return started ? *started : nullptr;
  }
  KivResult<std::string> wait(std::shared_ptr<CopyHandler> handler) {
    return made_.client->run_blocking(copy_handler::wait_copy_result(std::move(handler)));
  }
  void abort(std::shared_ptr<CopyHandler> handler) {
    ASSERT_TRUE(made_.client->run_blocking(abort_copy(std::move(handler))));
  }

  std::shared_ptr<FakeUniClient> backend_;
  test_support::ClientUnderTest made_;
};

TEST_F(CopyHandlerTest, RefusesBadRequests) {
  make();
  struct Case {
    std::string src_key, dst_bucket, dst_key, message;
  };
  // The first case leaves both keys empty and expects the source message, so the source key is
  // checked first.
  const Case cases[] = {{"", "d", "", "src_key is empty"},
                        {"k", "d", "", "key is empty"},
                        {"k", "s", "k", "both bucket and key are same"}};
  for (const auto& c : cases) {
    auto started = made_.client->run_blocking(
        made_.client->copy_with_handler(c.dst_bucket, c.dst_key, "s", c.src_key, "", std::nullopt,
                                        std::nullopt, std::nullopt, 1, 0, false, false));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().client()->message, c.message);
  }
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(CopyHandlerTest, SmallObjectIsOneCopyWithItsConditions) {
  // A part size equal to the object's 20 bytes is the edge at which one request is still used.
  make(/*part_size=*/20);
  const auto object = source();
  auto handler = start(object);
  auto etag = wait(handler);
  ASSERT_TRUE(etag) << etag.error().format_message();
  EXPECT_EQ(backend_->object("d", "k2")->data, object.data);
  const auto copies = backend_->calls("copy_object");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].args.at("meta_directive"), "COPY");
  EXPECT_EQ(copies[0].args.at("src_if_match"), object.etag);
  EXPECT_EQ(backend_->call_count("create_multipart_upload"), 0);
  EXPECT_EQ(handler->request_count(), 1u);

  // A second waiter after the end gets the same stored outcome.
  EXPECT_EQ(wait(handler), etag);

  // Forbid-overwrite reaches the copy: the existing destination stays.
  backend_->put("d", "k3", "old");
  auto refused = made_.client->run_blocking(made_.client->copy_with_handler(
      "d", "k3", "s", "k", "", std::nullopt, std::nullopt, std::nullopt, 20, 0, false, true));
  // The start itself succeeds; the conflict shows up only in the outcome, as a server error.
  ASSERT_TRUE(refused);
  auto outcome = wait(*refused);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().server()->status_code, 409);
  EXPECT_EQ(backend_->object("d", "k3")->data, "old");
}

TEST_F(CopyHandlerTest, LargeObjectInPartsUnderTheOwnLimit) {
  make(/*part_size=*/8, /*max_tasks=*/2);
  const auto object = source();
  // The gate is set before the start, or part copies could pass before they are counted.
  auto gate = backend_->gate("upload_part_copy");
  auto handler = start(object);
  ASSERT_TRUE(gate->wait_for_arrivals(2, 10s));
  // The third part waits for a permit of the copy's own semaphore.
  EXPECT_FALSE(gate->wait_for_arrivals(3, 100ms));
  gate->open();
  auto etag = wait(handler);
  ASSERT_TRUE(etag) << etag.error().format_message();
  EXPECT_EQ(backend_->object("d", "k2")->data, object.data);
  EXPECT_EQ(ranges_of(backend_->calls("upload_part_copy")),
            (std::vector<std::string>{"bytes=0-7", "bytes=16-19", "bytes=8-15"}));
  EXPECT_EQ(backend_->calls("upload_part_copy")[0].args.at("src_if_match"), object.etag);
  EXPECT_TRUE(backend_->upload_ids("d").empty());
  // The handler gives up the id once the completion succeeds.
  EXPECT_TRUE(handler->upload_id().empty());
  // create, three part copies, complete.
  EXPECT_EQ(handler->request_count(), 5u);
}

TEST_F(CopyHandlerTest, SharedSemaphoreAddsToTheOwnLimit) {
  // One own permit plus one shared permit let two of the five parts run at once; with the own
  // limit alone the second would not arrive.
  make(/*part_size=*/4, /*max_tasks=*/1, /*shared=*/1);
  const auto object = source();
  auto gate = backend_->gate("upload_part_copy");
  auto handler = start(object);
  ASSERT_TRUE(gate->wait_for_arrivals(2, 10s));
  EXPECT_FALSE(gate->wait_for_arrivals(3, 100ms));
  gate->open();
  auto etag = wait(handler);
  ASSERT_TRUE(etag) << etag.error().format_message();
  EXPECT_EQ(backend_->call_count("upload_part_copy"), 5);
  EXPECT_EQ(backend_->object("d", "k2")->data, object.data);
}

TEST_F(CopyHandlerTest, CancelBeforeTheUploadExistsAbortsTheUploadItCreates) {
  make();
  const auto object = source();
  auto gate = backend_->gate("create_multipart_upload");
  auto handler = start(object);
  ASSERT_TRUE(gate->wait_for_arrivals(1, 10s));
  // The creation is held at the gate, so this cancel finds no stored upload id and can only set
  // the flag.
  abort(handler);
  EXPECT_EQ(backend_->call_count("abort_multipart_upload"), 0);
  // Once the creation returns, the copy stores the id, sees the flag and aborts the upload itself,
  // before a part is started.
  gate->open();
  auto outcome = wait(handler);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().client()->message, "copy request is aborted");
  EXPECT_EQ(backend_->call_count("abort_multipart_upload"), 1);
  EXPECT_EQ(backend_->call_count("upload_part_copy"), 0);
  EXPECT_TRUE(backend_->upload_ids("d").empty());
  EXPECT_FALSE(backend_->object("d", "k2"));
  // A second cancel does nothing.
  abort(handler);
  EXPECT_EQ(backend_->call_count("abort_multipart_upload"), 1);
}

TEST_F(CopyHandlerTest, CancelDuringPartsAbortsOnceAndSkipsTheRest) {
  make(/*part_size=*/4, /*max_tasks=*/1);
  const auto object = source();
  auto gate = backend_->gate("upload_part_copy");
  auto handler = start(object);
  ASSERT_TRUE(gate->wait_for_arrivals(1, 10s));
  // The part at the gate holds the only permit. This call sets the flag and aborts the upload; the
  // next one finds the flag set and returns.
  abort(handler);
  abort(handler);
  gate->open();
  auto outcome = wait(handler);
  // The error is not compared, since it depends on how the part in flight ends: its own error if
  // it fails, the cancel message if it succeeds.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(backend_->call_count("abort_multipart_upload"), 1);
  EXPECT_EQ(backend_->call_count("complete_multipart_upload"), 0);
  EXPECT_LT(backend_->call_count("upload_part_copy"), 5);
  EXPECT_FALSE(backend_->object("d", "k2"));
}

TEST_F(CopyHandlerTest, FailuresAbortTheUpload) {
  struct Case {
    std::string operation;
    int call;
  };
  // The abort starts in different places: a failed part sends it from its own task, a failed
  // completion from copy_in_parts after the join.
  for (const Case& c : {Case{"upload_part_copy", 2}, Case{"complete_multipart_upload", 1}}) {
    make();
    const auto object = source();
    const KivError failure =
        KivError::server_error({.message = "boom", .code = "InternalError", .status_code = 500});
    backend_->fail(c.operation, failure, c.call);
    auto outcome = wait(start(object));
    ASSERT_FALSE(outcome) << c.operation;
    // Other parts may fail after the abort with errors of their own; the injected one must still
    // be the one reported.
    EXPECT_EQ(outcome.error(), failure) << c.operation;
    EXPECT_EQ(backend_->call_count("abort_multipart_upload"), 1) << c.operation;
    EXPECT_TRUE(backend_->upload_ids("d").empty()) << c.operation;
    EXPECT_FALSE(backend_->object("d", "k2")) << c.operation;
    made_.client->close();
  }
}

TEST_F(CopyHandlerTest, KeptSourcePropertiesReachTheUpload) {
  make();
  test_support::FakeObject fields;
  fields.meta.meta = {{"owner", "me"}};
  fields.meta.content_type = "text/plain";
  const auto object = backend_->put("s", "k", "0123456789abcdefghij", fields);
  // Both rounds use one backend, so the head count is a running total: 0 after the first, 1 after
  // the second.
  for (bool keep : {false, true}) {
    auto started = made_.client->run_blocking(
        made_.client->copy_with_handler("d", "k2", "s", "k", object.etag, std::nullopt,
                                        std::nullopt, std::nullopt, 20, object.crc64, keep, false));
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait(*started)) << keep;
    EXPECT_EQ(backend_->call_count("head_object"), keep ? 1 : 0);
    const auto copied = backend_->object("d", "k2");
    EXPECT_EQ(copied->data, object.data);
    // With 20 bytes in parts of 8 this is a multipart copy, where the metadata reaches the
    // destination only if the source was headed and its metadata sent with the creation.
    EXPECT_EQ(copied->meta.meta.contains("owner"), keep) << keep;
  }
}

TEST_F(CopyHandlerTest, Crc64MismatchOfACompletedCopyIsReported) {
  make();
  const auto object = source();
  platform::log::ScopedCapture capture;
  // Flipping the lowest bit gives a value that differs from the true one, so the copy completes
  // and only the comparison afterwards fails.
  auto outcome = wait(start(object, object.crc64 ^ 1));
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().client()->message,
              ::testing::StartsWith("[rename_handler] mismatched crc64, expected "));
  EXPECT_TRUE(capture.sink().contains("mismatched crc64"));
  // The completed object stays; nothing is aborted.
  EXPECT_TRUE(backend_->object("d", "k2"));
  EXPECT_EQ(backend_->call_count("abort_multipart_upload"), 0);

  // Unknown CRC-64, or the check switched off: no comparison.
  EXPECT_TRUE(wait(start(object, 0)));
  make(8, 0, 0, /*crc=*/false);
  // The number need not match the data, as the disabled check does not compare it.
  EXPECT_TRUE(wait(start(source(), 12345)));
}

}  // namespace
}  // namespace kivnativeclient_core
