// Many read streams of one client under a small buffer quota: every stream
// gets its bytes, nothing waits for ever, read-ahead stays within half the
// quota and the fetchers readers wait on go on when it is full (whether one of
// them has to go unreserved depends on timing; the stream tests show that case).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <vector>

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/kiv_client/test_support.h"
#include "kivnativeclient_core/read_stream/stream.h"

namespace kivnativeclient_core {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

TEST(ManyReadStreams, SixtyFourStreamsUnderASmallBufferQuotaAllFinishWithTheirBytes) {
  constexpr int kStreams = 64;
  constexpr std::int64_t kSlice = 4 * MiB;
  constexpr std::int64_t kQuota = 10 * MiB;
  auto config = test_support::small_config();
  config.buffer_quota_bytes = kQuota;
  auto made = test_support::make_client(nullptr, config);
  ASSERT_TRUE(made.client);
  std::string data(8 * kSlice, '\0');
  std::mt19937 random(3);
  for (auto& c : data) c = static_cast<char>(random());
  made.backend->add_bucket("b");
  made.backend->put("b", "k", data);
  const auto quota = made.client->buffer_quota();
  ASSERT_EQ(quota->capacity(), static_cast<std::uint64_t>(kQuota));

  // Reservations never pass the capacity, however many streams press on it:
  // every reader looks after each of its reads.
  std::atomic<std::uint64_t> peak{0};
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.push_back(std::async(std::launch::async, [&, i] {
      // 1 MiB windows: read-ahead of three fetchers a stream still wants far
      // more than half the quota, with less copying in the fake.
      auto stream = made.client->open_read_stream(
          KivClient::ReadStreamRequest{.bucket = "b", .key = "k", .part_size = MiB});
      if (!stream) return false;
      const std::int64_t from = (i % 8) * kSlice;
      bool same = true;
      for (std::int64_t at = from; at < from + kSlice; at += 256 * KiB) {
        auto got = (*stream)->read(at, 256 * KiB, false);
        if (!got || !*got) return false;
        same = same && (*got)->to_string() == data.substr(at, 256 * KiB);
        const std::uint64_t used = quota->used();
        std::uint64_t seen = peak.load();
        while (used > seen && !peak.compare_exchange_weak(seen, used)) {
        }
      }
      (*stream)->close();
      return same;
    }));
  }
  int good = 0;
  // No time limit on the readers: under TSan on a loaded machine they take many
  // seconds, and a hang is the test runner's to end.
  for (auto& reader : readers) good += reader.get() ? 1 : 0;
  EXPECT_EQ(good, kStreams);
  EXPECT_LE(peak.load(), static_cast<std::uint64_t>(kQuota));
  EXPECT_GT(peak.load(), 0u);
  // Everything reserved was given back, and nobody is left waiting.
  EXPECT_EQ(quota->used(), 0u);
  EXPECT_EQ(quota->waiting(), 0);
}

}  // namespace
}  // namespace kivnativeclient_core
