/*
 * Tests the cache on its own with made-up times, and the cached look-up through an emulated
 * service whose journal tells how many HeadBucket requests were sent. Two coroutine helpers run a
 * pair of look-ups at the same time, one waiting for both and the other for the first to end, to
 * show what misses of the same bucket and of different buckets do to each other.
 */
#include "orv_kiv_sdk/asynchronous/kiv/bucket_info_cache.h"

#include <gtest/gtest.h>

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "orv_kiv_sdk/asynchronous/kiv/bucket_cache.h"
#include "orv_kiv_sdk/testing/emulator_client.h"

namespace orv_kiv_sdk::asynchronous::kiv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test_support::EmulatorClient;
using test_support::EmulatorClientOptions;

HeadBucketInput input_for(std::string bucket) {
  HeadBucketInput input;
  input.bucket = std::move(bucket);
  return input;
}

using Race = std::variant<KivResult<HeadBucketOutput>, KivResult<HeadBucketOutput>>;

// Which of the two look-ups ends first; the other is cancelled.
asio::awaitable<std::size_t> first_done(std::shared_ptr<PublicKivClient> client,
                                        const HeadBucketInput& a, const HeadBucketInput& b) {
  auto left = cached_head_bucket(client, a);
  auto right = cached_head_bucket(client, b);
  // The variant's index tells the winner: 0 for `a`, 1 for `b`. A look-up that returns an error
  // ends normally too and could win.
  auto race = std::move(left) || std::move(right);
  Race done = co_await std::move(race);
  co_return done.index();
}

using Both = std::tuple<KivResult<HeadBucketOutput>, KivResult<HeadBucketOutput>>;

// Waits for both look-ups and gives their results in the order of the arguments, whichever ended
// first.
asio::awaitable<Both> both(std::shared_ptr<PublicKivClient> client, const HeadBucketInput& a,
                           const HeadBucketInput& b) {
  auto left = cached_head_bucket(client, a);
  auto right = cached_head_bucket(client, b);
  auto pair = std::move(left) && std::move(right);
  co_return co_await std::move(pair);
}

TEST(BucketInfoCache, EntriesLastTenToFourteenMinutes) {
  BucketInfoCache cache;
  // A fixed time handed to every call, so the test neither waits nor depends on the clock.
  const auto now = platform::time::UtcTime(std::chrono::seconds(1'700'000'000));
  EXPECT_FALSE(cache.find("b", now));
  HeadBucketOutput output;
  output.region = "r1";
  cache.store(*cache.slot("b"), output, now);
  // The shortest lifetime is 600 s and the expiry itself is still valid, so this hits whichever
  // lifetime was drawn.
  const auto hit = cache.find("b", now + std::chrono::seconds(600));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->region, "r1");
  // The longest lifetime is 600 + 60 * 4 = 840 s; one nanosecond later the entry is stale for any
  // draw.
  EXPECT_FALSE(cache.find("b", now + std::chrono::seconds(840) + std::chrono::nanoseconds(1)));
  EXPECT_FALSE(cache.find("other", now));
}

TEST(BucketInfoCache, SecondLookupIsServedFromTheCache) {
  EmulatorClient env;
  const auto input = input_for(env.bucket());
  auto first = env.run(cached_head_bucket(env.client(), input));
  ASSERT_TRUE(first) << first.error().format_message();
  EXPECT_EQ(first->bucket_type, BucketType::Fns);
  EXPECT_FALSE(first->request_info.request_id.empty());
  auto second = env.run(cached_head_bucket(env.client(), input));
  ASSERT_TRUE(second);
  // The same request id shows that the second result is the stored answer, not a new one that
  // happens to be equal.
  EXPECT_EQ(second->request_info.request_id, first->request_info.request_id);
  EXPECT_EQ(second->region, first->region);
  EXPECT_EQ(env.journal_of("HeadBucket").size(), 1u);

  // head_bucket itself always asks.
  auto direct_input = input_for(env.bucket());
  ASSERT_TRUE(env.run(head_bucket(env.client(), direct_input)));
  EXPECT_EQ(env.journal_of("HeadBucket").size(), 2u);
}

TEST(BucketInfoCache, FailureStoresNothingAndBadNamesSendNothing) {
  EmulatorClient env;
  env.add_fault("op=HeadBucket,action=status,status=404");
  const auto input = input_for(env.bucket());
  auto failed = env.run(cached_head_bucket(env.client(), input));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().server()->status_code, 404);
  // Had the 404 been cached, this would fail again or send nothing; instead a second request goes
  // out and succeeds.
  auto retried = env.run(cached_head_bucket(env.client(), input));
  ASSERT_TRUE(retried) << retried.error().format_message();
  EXPECT_EQ(env.journal_of("HeadBucket").size(), 2u);

  env.clear_journal();
  // An upper-case letter, a blank and a single character each fail the name check, which runs
  // before any request.
  for (const char* name : {"Upper", "has blank", "x"}) {
    SCOPED_TRACE(name);
    auto bad = env.run(cached_head_bucket(env.client(), input_for(name)));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().client());
  }
  EXPECT_TRUE(env.journal().empty());
}

TEST(BucketInfoCache, ConcurrentMissesOfOneBucketShareOneRequest) {
  EmulatorClient env;
  const auto input = input_for(env.bucket());
  auto [a, b] = env.run(both(env.client(), input, input));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Both miss at first. One gets the slot's lock and asks; the other queues and then finds the
  // fresh entry, so both carry one request id.
  EXPECT_EQ(a->request_info.request_id, b->request_info.request_id);
  EXPECT_EQ(env.journal_of("HeadBucket").size(), 1u);
}

TEST(BucketInfoCache, ASlowMissDoesNotHoldUpOtherBuckets) {
  EmulatorClientOptions options;
  options.buckets.push_back(emulator::BucketSpec{.name = "slow-bkt"});
  EmulatorClient env(options);
  env.add_fault("op=HeadBucket,bucket=slow-bkt,action=stall,stall_ms=2000");
  const auto slow = input_for("slow-bkt");
  const auto fast = input_for(env.bucket());
  // Index 1 is the fast bucket, though the slow look-up is started first and stalls for 2000 ms.
  // With one lock for all buckets the fast one would have to wait behind it.
  EXPECT_EQ(env.run(first_done(env.client(), slow, fast)), 1u);
  // The slow bucket's request was sent and stalled, not skipped.
  const auto rules = env.service().faults().rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].fired, 1u);
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::kiv
