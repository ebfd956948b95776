/*
 * Exercises the cache against scripted resolver answers and a hand-driven clock, so expiry and
 * refresh are tested without waiting for real time. The fixture shares the script, clock and stop
 * signals with the caches it makes; tests change these between calls and judge the result by
 * addresses, stored entries and query counts. Refresh passes are run directly where their effect
 * matters, and through the loop where its timing or ending does. The last test uses the platform
 * resolver and the system clock instead.
 */
#include "orv_kiv_sdk/asynchronous/dns.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "platform/log/capture.h"

namespace orv_kiv_sdk::asynchronous::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::make_address;
using Answer = std::expected<std::vector<address>, std::string>;
using namespace std::chrono_literals;

// Scripted resolver answers, a call count per host and an optional gate that
// holds one host's queries until it is opened.
struct Script {
  // Guards the answers and counts, which runtime threads use while the test thread changes them.
  std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::map<std::string, int> calls;
  std::string gated_host;
  // Each message releases one held query.
  platform::async::Channel<int> gate = platform::async::Channel<int>::unbounded();

  void set(const std::string& host, Answer answer) {
    std::lock_guard lock(mutex);
    answers.insert_or_assign(host, std::move(answer));
  }
  // Indexing creates a zero for a host never queried, so asking about it is valid.
  int count(const std::string& host) {
    std::lock_guard lock(mutex);
    return calls[host];
  }
};

// Takes the script by shared pointer, so the coroutine keeps it alive while suspended at the gate.
asio::awaitable<Answer> scripted_lookup(std::shared_ptr<Script> script, std::string host) {
  // The answer for a host with no script.
  Answer answer = std::unexpected(std::string("no such host"));
  bool gated = false;
  {
    // The block releases the mutex before the gate wait; holding it across the co_await would
    // block other hosts' lookups and the test's own calls.
    std::lock_guard lock(script->mutex);
    // Counted before the gate, so a held query already shows in the count.
    ++script->calls[host];
    if (auto found = script->answers.find(host); found != script->answers.end())
      answer = found->second;
    gated = host == script->gated_host;
  }
  if (gated) {
    auto opened = co_await script->gate.recv();
    (void)opened;
  }
  co_return answer;
}

// Time stands still until advance is called. It starts 50 years of 365 days after the clock's
// epoch, and the mutex lets the refresh loop read it while a test moves it.
struct FakeClock {
  std::mutex mutex;
  WallClock::time_point now = WallClock::time_point{} + std::chrono::hours(24 * 365 * 50);
  WallClock::time_point get() {
    std::lock_guard lock(mutex);
    return now;
  }
  void advance(WallClock::duration by) {
    std::lock_guard lock(mutex);
    now += by;
  }
};

class DnsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { cache_ = make(false); }

  // The default interval of one hour keeps a started loop asleep, so a test that stops it sees no
  // pass.
  std::shared_ptr<DnsCache> make(bool async_refresh,
                                 std::chrono::milliseconds interval = std::chrono::hours(1)) {
    DnsCacheOptions options{
        .cache_minutes = 15,
        .async_refresh = async_refresh,
        .port = 443,
        .lookup = [script = script_](
                      std::string host) { return scripted_lookup(script, std::move(host)); },
        .now = [clock = clock_] { return clock->get(); },
        .refresh_interval = interval};
    auto cache = DnsCache::create(std::move(options), runtime_, signals_);
    EXPECT_TRUE(cache.has_value());
    return *cache;
  }

  KivResult<std::vector<asio::ip::tcp::endpoint>> lookup(const std::string& host) {
    return runtime_.block_on(cache_->lookup(host));
  }
  std::shared_ptr<const DnsCacheEntry> entry(const std::string& host) {
    return runtime_.block_on(cache_->entry(host));
  }

  // Declared first and therefore destroyed last, after the cache and the signals its tasks use.
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // The caches receive copies of these signals, yet closing or sending on this channel reaches
  // their loops. The capacity of 1 leaves room for one stop message.
  StopSignals signals_{.closed = std::make_shared<std::atomic<bool>>(false),
                       .stop = platform::async::Channel<std::monostate>::bounded(1)};
  std::shared_ptr<DnsCache> cache_;
};

TEST_F(DnsCacheTest, MissResolvesThenHitsServeFromCacheWithPort) {
  script_->set("kiv.test", std::vector<address>{make_address("10.0.0.1"), make_address("::1"),
                                                make_address("10.0.0.2")});
  auto first = lookup("kiv.test");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].address(), make_address("10.0.0.1"));  // the resolver's order
  EXPECT_EQ((*first)[1].address(), make_address("::1"));
  for (const auto& endpoint : *first) EXPECT_EQ(endpoint.port(), 443);

  // Cached answers come back shuffled, so only their size is checked here, not their order.
  for (int i = 0; i < 5; ++i) {
    auto again = lookup("kiv.test");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 3u);
  }
  EXPECT_EQ(script_->count("kiv.test"), 1);

  auto stored = entry("kiv.test");
  ASSERT_TRUE(stored);
  const auto lifetime = stored->expire_at - stored->updated_at;
  // 15 minutes plus a jitter of 0 to 4 gives the two bounds, and the remainder check below shows
  // that the jitter is in whole minutes.
  EXPECT_GE(lifetime, 15min);
  EXPECT_LE(lifetime, 19min);
  EXPECT_EQ(lifetime % std::chrono::minutes(1), WallClock::duration::zero());
  EXPECT_FALSE(stored->serve_stale);
}

TEST_F(DnsCacheTest, ExpiryInstantStillServedOneTickLaterRequeried) {
  script_->set("kiv.test", std::vector<address>{make_address("10.0.0.1")});
  ASSERT_TRUE(lookup("kiv.test"));
  auto stored = entry("kiv.test");
  // Puts the clock exactly on expire_at, whatever jitter was drawn.
  clock_->advance(stored->expire_at - clock_->get());
  ASSERT_TRUE(lookup("kiv.test"));
  EXPECT_EQ(script_->count("kiv.test"), 1);
  // One nanosecond past expiry is enough to make the entry unusable and force the second query.
  clock_->advance(1ns);
  script_->set("kiv.test", std::vector<address>{make_address("10.0.0.9")});
  auto renewed = lookup("kiv.test");
  ASSERT_TRUE(renewed);
  EXPECT_EQ((*renewed)[0].address(), make_address("10.0.0.9"));
  EXPECT_EQ(script_->count("kiv.test"), 2);
}

TEST_F(DnsCacheTest, FailuresAreReportedAndNotCached) {
  script_->set("bad.test", std::unexpected(std::string("boom")));
  script_->set("empty.test", std::vector<address>{});
  auto failed = lookup("bad.test");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().client()->message, "resolve from bad.test is failed, boom");
  EXPECT_EQ(failed.error().request_url(), "");
  auto empty = lookup("empty.test");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().client()->message, "resolve from empty.test is empty");
  // The repeated call raises the count to 2, which shows that the first failure was not
  // remembered.
  EXPECT_FALSE(lookup("bad.test"));
  EXPECT_EQ(script_->count("bad.test"), 2);

  // A failed re-resolution of an expired host leaves its old entry in place.
  script_->set("kiv.test", std::vector<address>{make_address("10.0.0.1")});
  ASSERT_TRUE(lookup("kiv.test"));
  // 20 minutes exceeds the longest possible lifetime of 19, so the next lookup has to query.
  clock_->advance(20min);
  script_->set("kiv.test", std::unexpected(std::string("down")));
  EXPECT_FALSE(lookup("kiv.test"));
  // The entry is still stored although the lookup failed: expiry alone does not make it servable,
  // since only a refresh pass sets the stale mark.
  ASSERT_TRUE(entry("kiv.test"));
  EXPECT_EQ(entry("kiv.test")->addrs.size(), 1u);
}

TEST_F(DnsCacheTest, ConcurrentMissesOfOneHostQueryOnceAndOtherHostsGoOn) {
  script_->set("slow.test",
               std::vector<address>{make_address("10.0.0.1"), make_address("10.0.0.2")});
  script_->set("fast.test", std::vector<address>{make_address("10.0.0.3")});
  script_->gated_host = "slow.test";
  // Either task may reach the refill lock first; that one waits at the gate and the other waits
  // behind it.
  auto a = runtime_.spawn(cache_->lookup("slow.test"));
  auto b = runtime_.spawn(cache_->lookup("slow.test"));
  // While slow.test's query hangs, another host resolves.
  auto fast = lookup("fast.test");
  ASSERT_TRUE(fast);
  // Holds whichever task came first, since neither can finish before the gate opens.
  EXPECT_FALSE(a.is_finished());
  // One message is enough because only one query reaches the gate. A second query would stay there
  // and the joins below would hang.
  ASSERT_TRUE(script_->gate.try_send(1));
  auto ra = a.join_blocking();
  auto rb = b.join_blocking();
  ASSERT_TRUE(ra && *ra && rb && *rb);
  EXPECT_EQ((*ra)->size(), 2u);
  EXPECT_EQ((*rb)->size(), 2u);
  EXPECT_EQ(script_->count("slow.test"), 1);
}

TEST_F(DnsCacheTest, RefreshPassRenewsOldEntriesAndMarksFailuresStale) {
  script_->set("kiv.test", std::vector<address>{make_address("10.0.0.1")});
  ASSERT_TRUE(lookup("kiv.test"));

  // 1000 ms old: left alone.
  clock_->advance(1000ms);
  runtime_.block_on(cache_->refresh_now());
  EXPECT_EQ(script_->count("kiv.test"), 1);

  // Older: resolved again; a failure keeps the addresses and marks them stale.
  clock_->advance(1ms);
  script_->set("kiv.test", std::unexpected(std::string("down")));
  // Starts before the failing pass so that its warning is recorded.
  platform::log::ScopedCapture capture(platform::log::Level::Warn);
  const auto before = entry("kiv.test");
  runtime_.block_on(cache_->refresh_now());
  EXPECT_EQ(script_->count("kiv.test"), 2);
  auto stale = entry("kiv.test");
  EXPECT_TRUE(stale->serve_stale);
  // The unchanged time is what keeps the host due, so the later passes query again with no further
  // delay needed.
  EXPECT_EQ(stale->updated_at, before->updated_at);
  EXPECT_EQ(stale->addrs, before->addrs);
  EXPECT_TRUE(capture.sink().contains("async resolve from kiv.test is failed, down"));

  // Expired but stale: still served without a query.
  clock_->advance(30min);
  // 30 minutes is past any lifetime, so only the stale mark can explain an answer without a new
  // query.
  ASSERT_TRUE(lookup("kiv.test"));
  EXPECT_EQ(script_->count("kiv.test"), 2);

  // An empty answer also marks stale; a good one clears it.
  script_->set("kiv.test", std::vector<address>{});
  runtime_.block_on(cache_->refresh_now());
  EXPECT_TRUE(capture.sink().contains("async resolve from kiv.test is empty"));
  script_->set("kiv.test", std::vector<address>{make_address("10.0.0.7")});
  runtime_.block_on(cache_->refresh_now());
  auto renewed = entry("kiv.test");
  EXPECT_FALSE(renewed->serve_stale);
  EXPECT_EQ(renewed->addrs[0].address(), make_address("10.0.0.7"));
  // The renewed lifetime counts from the moved clock, not from the first resolution.
  EXPECT_GE(renewed->expire_at - clock_->get(), 15min);
}

TEST_F(DnsCacheTest, RefreshLoopEndsOnStopSignalWithoutWaitingOutItsSleep) {
  auto cache = make(true);
  auto task = cache->take_refresh_task();
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->is_finished());
  // The loop is asleep for an hour, so the join below can only return promptly if closing the
  // channel wakes it.
  signals_.stop.close();
  EXPECT_TRUE(task->join_blocking());
}

TEST_F(DnsCacheTest, RefreshLoopEndsOnStopMessageAndWhenAlreadyClosed) {
  auto cache = make(true);
  auto task = cache->take_refresh_task();
  ASSERT_TRUE(task);
  // Here a message ends the loop while the channel stays open.
  ASSERT_TRUE(signals_.stop.try_send(std::monostate{}));
  EXPECT_TRUE(task->join_blocking());

  // Set before the next loop starts, so that loop ends at its first check without sleeping or
  // receiving anything.
  signals_.closed->store(true);
  // The temporary cache is gone after this statement; the loop runs on its own share of the state,
  // so its handle can still be joined.
  auto closed = make(true, 1ms)->take_refresh_task();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->join_blocking());
  EXPECT_EQ(script_->count("kiv.test"), 0);
}

TEST_F(DnsCacheTest, RefreshLoopRunsPassesAtItsInterval) {
  script_->set("kiv.test", std::vector<address>{make_address("10.0.0.1")});
  auto cache = make(true, 5ms);
  ASSERT_TRUE(runtime_.block_on(cache->lookup("kiv.test")));
  // Two seconds passes the one-second age limit but stays far below the 15-minute expiry. Passes
  // run before this point leave the host alone, as its age is still 0.
  clock_->advance(2s);
  script_->set("kiv.test", std::vector<address>{make_address("10.0.0.2")});
  // Wait for the pass by polling the entry (no fixed sleep decides the outcome).
  for (int i = 0; i < 2000; ++i) {
    // Reading the entry never queries the resolver, so a new address here must come from the loop.
    // The lookup above stored an entry, so the pointer is not null.
    auto current = runtime_.block_on(cache->entry("kiv.test"));
    if (current->addrs[0].address() == make_address("10.0.0.2")) break;
    // Up to 2000 waits of 1 ms give the loop at least two seconds before the check below fails.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(runtime_.block_on(cache->entry("kiv.test"))->addrs[0].address(),
            make_address("10.0.0.2"));
  signals_.stop.close();
  EXPECT_TRUE(cache->take_refresh_task()->join_blocking());
}

TEST_F(DnsCacheTest, NoRefreshTaskWithoutAsyncRefreshAndBadCacheTimeRefused) {
  EXPECT_FALSE(make(false)->take_refresh_task());
  // Refused even though async_refresh keeps its default of true: the time is checked before any
  // loop is spawned.
  auto refused = DnsCache::create(DnsCacheOptions{.cache_minutes = 0}, runtime_, signals_);
  EXPECT_FALSE(refused);
}

TEST(DnsCacheSystemTest, LocalhostNamesResolveToLoopback) {
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.worker_threads = 1}};
  // The lookup and clock are left empty, which selects the platform's own. A null closed flag is
  // acceptable here because no refresh loop is started.
  auto cache = DnsCache::create(
      DnsCacheOptions{.cache_minutes = 1, .async_refresh = false, .port = 9000}, runtime,
      StopSignals{.closed = nullptr, .stop = platform::async::Channel<std::monostate>::bounded(1)});
  ASSERT_TRUE(cache);
  auto answer = runtime.block_on((*cache)->lookup("bucket.localhost"));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->empty());
  for (const auto& endpoint : *answer) {
    EXPECT_TRUE(endpoint.address().is_loopback());
    EXPECT_EQ(endpoint.port(), 9000);
  }
}

}  // namespace
}  // namespace orv_kiv_sdk::asynchronous::dns
