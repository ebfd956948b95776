// A fetch task's response bodies under the buffer quota: a body that breaks on
// the read after the task held it waiting for quota room is fetched again from
// the first missing byte without using up a retry; a body that breaks on any
// other read uses one, so a failing service still ends in the error.
#include "kivnativeclient_core/read_stream/fetch_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "kivnativeclient_core/kiv_client/test_support.h"
#include "platform/crc/crc64.h"
#include "platform/log/capture.h"

namespace kivnativeclient_core {
namespace {

using test_support::FakeUniClient;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;
// Each body piece is two chunks of the request size: the first goes into the
// room reserved before the read, the second needs room of its own.
constexpr std::int64_t kRequestSize = 128 * KiB;
constexpr std::size_t kPiece = 256 * KiB;
constexpr std::int64_t kSize = MiB;
// The smallest quota a client takes.
constexpr std::uint64_t kQuota = 10 * MiB;

struct FetchCase {
  const char* name;
  // Bytes of the quota the test holds while the task reads its first piece.
  std::uint64_t held;
  int broken_bodies;
  std::int64_t retry_count;
  bool completes;
  std::size_t requests;
  friend void PrintTo(const FetchCase& c, std::ostream* out) { *out << c.name; }
};

read_stream::FetcherParts fetcher_parts(const std::shared_ptr<platform::async::Notify>& cancel) {
  return {.control = std::make_shared<read_stream::FetchControl>(kSize),
          .fetched = std::make_shared<std::atomic<std::int64_t>>(0),
          .budget = std::make_shared<read_stream::ByteBudget>(cancel),
          .notify = std::make_shared<platform::async::Notify>(),
          .active = std::make_shared<std::atomic<bool>>(false),
          .crc_cell = std::make_shared<std::atomic<std::uint64_t>>(0)};
}

// A task fetching the whole of object "k" in bucket "b".
read_stream::FetchTaskInput whole_object_task(
    const test_support::ClientUnderTest& made, const read_stream::FetcherParts& parts,
    const std::shared_ptr<platform::async::Notify>& cancel, const test_support::FakeObject& stored,
    std::int64_t retry_count) {
  read_stream::FetchTaskInput input;
  input.parts = parts;
  input.client = made.client;
  input.metrics = made.sink;
  input.info =
      std::make_shared<read_stream::ObjectInfoCell>("b", "k", std::nullopt, std::nullopt,
                                                    read_stream::ObjectInfo{.etag = stored.etag,
                                                                            .error = std::nullopt,
                                                                            .crc32c = std::nullopt,
                                                                            .size = kSize,
                                                                            .crc64 = stored.crc64});
  input.requests = std::make_shared<read_stream::RequestCounters>();
  input.resources.buffer_pool = made.client->buffer_pool();
  input.shut_down = std::make_shared<std::atomic<bool>>(false);
  input.cancel = cancel;
  input.length = kSize;
  input.request_size = kRequestSize;
  input.retry_count = retry_count;
  return input;
}

class HeldBody : public ::testing::TestWithParam<FetchCase> {};

TEST_P(HeldBody, BreakAfterAWaitForRoomIsFetchedAgainFreeAnyOtherUsesARetry) {
  const FetchCase c = GetParam();
  auto backend = std::make_shared<FakeUniClient>();
  auto config = test_support::small_config();
  config.buffer_quota_bytes = kQuota;
  auto made = test_support::make_client(backend, config);
  ASSERT_TRUE(made.client);
  std::string data(kSize, '\0');
  std::mt19937 random(5);
  for (auto& byte : data) byte = static_cast<char>(random());
  backend->add_bucket("b");
  const auto stored = backend->put("b", "k", data);
  // Broken bodies fail on their second piece.
  backend->break_bodies("get_object", kPiece, 1, "timed out reading the response body",
                        c.broken_bodies);
  const auto quota = made.client->buffer_quota();
  ASSERT_EQ(quota->capacity(), kQuota);
  ASSERT_TRUE(quota->try_acquire(c.held));

  auto cancel = std::make_shared<platform::async::Notify>();
  const auto parts = fetcher_parts(cancel);
  read_stream::ObjectFetcher fetcher(parts, 0, kRequestSize);
  const auto runtime = made.client->runtime();
  fetcher.set_task(runtime->spawn(
      read_stream::run_fetch_task(whole_object_task(made, parts, cancel, stored, c.retry_count))));

  if (c.held > 0) {
    // The read-ahead half is full with the first piece's second chunk still
    // to place: the task waits for room, the rest of the body unread.
    while (quota->waiting() == 0) std::this_thread::yield();
    quota->release(c.held);
  }
  std::string got;
  std::optional<KivError> failure;
  for (;;) {
    auto chunk = runtime->try_block_on(fetcher.next_chunk(kRequestSize));
    ASSERT_TRUE(chunk.has_value());
    if (!*chunk) break;
    if ((*chunk)->error()) {
      failure = (*chunk)->error();
      break;
    }
    ASSERT_EQ((*chunk)->start(), static_cast<std::int64_t>(got.size()));
    got += (*chunk)->data()->to_string();
  }
  (void)runtime->try_block_on(fetcher.stop());

  const auto requests = backend->calls("get_object");
  ASSERT_EQ(requests.size(), c.requests);
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].args.at("range"), fmt::format("bytes={}-{}", i * kPiece, kSize - 1))
        << "again from the first byte not received";
  if (c.completes) {
    EXPECT_FALSE(failure) << failure->format_message();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(parts.crc_cell->load(), platform::crc::crc64(data));
  } else {
    ASSERT_TRUE(failure);
    EXPECT_THAT(failure->format_message(),
                ::testing::HasSubstr(
                    "read object [k] in bucket [b] failed, timed out reading the response body"));
    EXPECT_TRUE(got == data.substr(0, requests.size() * kPiece));
  }
  EXPECT_EQ(quota->used(), 0u);
}

// A body read in flight when the stream closes is cut off for it; nobody
// waits for that read, so its failure is no error of the stream.
TEST(FetchTaskBody, ReadCutOffByTheStreamClosingIsNoError) {
  auto backend = std::make_shared<FakeUniClient>();
  auto made = test_support::make_client(backend, test_support::small_config());
  ASSERT_TRUE(made.client);
  backend->add_bucket("b");
  const auto stored = backend->put("b", "k", std::string(kSize, 'x'));
  backend->hold_bodies("get_object", kPiece, 1, "reading the response body was cancelled");

  platform::log::ScopedCapture capture(platform::log::Level::Debug);
  auto cancel = std::make_shared<platform::async::Notify>();
  const auto parts = fetcher_parts(cancel);
  read_stream::ObjectFetcher fetcher(parts, 0, kRequestSize);
  const auto runtime = made.client->runtime();
  fetcher.set_task(runtime->spawn(
      read_stream::run_fetch_task(whole_object_task(made, parts, cancel, stored, 3))));
  // The first piece arrives; the read of the second waits until cut off.
  auto first = runtime->try_block_on(fetcher.next_chunk(kRequestSize));
  ASSERT_TRUE(first.has_value() && *first && !(*first)->error());
  // As the stream does when it closes.
  cancel->notify_waiters();
  (void)runtime->try_block_on(fetcher.stop());

  EXPECT_EQ(backend->calls("get_object").size(), 1u) << "a cut-off read is not fetched again";
  for (const auto& record : capture.sink().records()) {
    EXPECT_LT(record.level, platform::log::Level::Warn) << record.message;
  }
  EXPECT_TRUE(capture.sink().contains("[read_stream] read data in bucket b with key k aborted"));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HeldBody,
    ::testing::Values(
        // What the test holds and the first piece's room fill the read-ahead half.
        FetchCase{"held_while_waiting_costs_no_retry", kQuota / 2 - kRequestSize, 1, 0, true, 2},
        // With the quota free nothing waits: each break counts.
        FetchCase{"unheld_break_fails_without_retries", 0, 1, 0, false, 1},
        FetchCase{"unheld_breaks_fail_after_the_retries", 0, 8, 1, false, 2},
        FetchCase{"unheld_break_within_the_retries", 0, 1, 1, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivnativeclient_core
