/*
 * Runs the cache against a local scripted agent and counts the requests that reach it, which tells
 * a cache hit from a lookup. The fixture points the process-wide agent address at the test's
 * server and drives expiry with a manual clock, while the request timeouts run in real time. The
 * tests cover refresh and stale answers, failed first lookups, separate keys, and callers that
 * compete for one key or use different ones.
 */
#include "dravik_sd/cached_client.h"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "dravik_sd/testing_clock.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/http/testing_run.h"

namespace dravik_sd::cached_client {
namespace {

namespace http = platform::http;
using orv_kiv_sdk::asynchronous::testing_server::ScriptedServer;
using platform::http::testing::run_coro;

// Hides the machine's variables, so retries stay at their default of 3 and no address family gets
// into the request targets.
consul::EnvReader no_env() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

http::ServerResponse answer(unsigned status, std::string body, std::string hash = "h") {
  http::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("X-Consul-Result-Hash", hash);
  return r;
}

constexpr const char* kOne = R"([{"Host":"10.0.0.1","Port":80,"Tags":{}}])";

class CachedClientTest : public ::testing::Test {
 protected:
  void point_at(std::uint16_t port) {
    consul::set_agent_address_override("127.0.0.1:" + std::to_string(port));
  }
  // The address override outlives the fixture, so it is cleared for whatever test runs next.
  void TearDown() override { consul::set_agent_address_override(std::nullopt); }
  std::shared_ptr<CachedClient> make(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return std::make_shared<CachedClient>(timeout, consul::build_http_client(false, no_env()),
                                          clock_.fn(), no_env());
  }

  boost::asio::io_context io_;
  testing::ManualClock clock_;
};

TEST_F(CachedClientTest, ServesFreshThenRefreshesThenFallsBackToStale) {
  auto server = std::make_unique<ScriptedServer>();
  point_at(server->port());
  server->push(answer(200, kOne, "h1"));
  server->push(answer(304, ""));
  auto cache = make();
  const LookupKey key{"svc", std::nullopt, std::nullopt, std::nullopt};
  auto first = run_coro(io_, cache->lookup(key));
  ASSERT_TRUE(first);
  auto hit = run_coro(io_, cache->lookup(key));
  // Pointer equality shows that the held object itself is handed out, not an equal copy.
  EXPECT_EQ(hit->get(), first->get());
  EXPECT_EQ(server->requests().size(), 1u);

  // 16 s is just past the 15 s for which an answer counts as fresh.
  clock_.advance(std::chrono::seconds(16));
  auto refreshed = run_coro(io_, cache->lookup(key));
  // The 304 carries no instances; it only extends the life of the object already held.
  EXPECT_EQ(refreshed->get(), first->get());
  ASSERT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(server->requests()[1].header("X-Consul-Result-Hash"), "h1");
  // No time has passed since the 304, so this call is a hit and the count stays at 2.
  run_coro(io_, cache->lookup(key));
  EXPECT_EQ(server->requests().size(), 2u);

  // The agent goes away: the stale answer is served, and every call tries again.
  server.reset();
  clock_.advance(std::chrono::seconds(16));
  auto stale = run_coro(io_, cache->lookup(key));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->get(), first->get());
}

TEST_F(CachedClientTest, FailedFirstLookupIsNotCached) {
  ScriptedServer server;
  point_at(server.port());
  // The first lookup uses up all four: one attempt and three retries. The 200 is left for the
  // second call, which makes five requests in total.
  for (int i = 0; i < 4; ++i) server.push(answer(503, "down"));
  server.push(answer(200, kOne));
  auto cache = make();
  const LookupKey key{"svc", std::nullopt, std::nullopt, std::nullopt};
  auto failed = run_coro(io_, cache->lookup(key));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Message: consul returned 503: down");
  auto second = run_coro(io_, cache->lookup(key));
  ASSERT_TRUE(second);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(CachedClientTest, KeysDifferingInOneFieldAreSeparateEntries) {
  ScriptedServer server;
  point_at(server.port());
  for (int i = 0; i < 4; ++i) server.push(answer(200, kOne));
  auto cache = make();
  const LookupKey keys[] = {
      {"svc", std::nullopt, std::nullopt, std::nullopt},
      {"svc", std::nullopt, "c1", std::nullopt},
      {"svc", "idc", std::nullopt, std::nullopt},
      {"svc", std::nullopt, std::nullopt, AddressFamily::V4},
  };
  // The first round makes one request per key and the second is served from the cache, so eight
  // calls leave four requests.
  for (const auto& key : keys) ASSERT_TRUE(run_coro(io_, cache->lookup(key)));
  for (const auto& key : keys) ASSERT_TRUE(run_coro(io_, cache->lookup(key)));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].target, "/v1/lookup/name?name=svc&cluster=c1");
  EXPECT_EQ(requests[2].target, "/v1/lookup/name?name=svc.service.idc");
  EXPECT_EQ(requests[3].target, "/v1/lookup/name?name=svc&addr-family=v4");
}

// Callers on several threads that miss the same key at once cause one lookup.
TEST_F(CachedClientTest, ConcurrentMissesShareOneLookup) {
  ScriptedServer server;
  point_at(server.port());
  server.push(answer(200, kOne));
  auto cache = make();
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  // Four threads with 20 calls each give the 80 successes expected below. Each thread has its own
  // io_context, so the entry's lock is shared between executors.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      boost::asio::io_context io;
      for (int i = 0; i < 20; ++i) {
        LookupKey key{"svc", std::nullopt, std::nullopt, std::nullopt};
        if (run_coro(io, cache->lookup(std::move(key)))) ++succeeded;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), 80);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A first lookup that hangs holds only its own key.
TEST_F(CachedClientTest, SlowKeyDoesNotStallOtherKeys) {
  boost::asio::io_context server_io;
  auto server = http::Server::start(
      server_io.get_executor(), {}, [](http::ServerRequest& r) -> boost::asio::awaitable<http::ServerResponse> {
        http::ServerResponse response = answer(200, kOne);
        if (r.target.find("name=slow") != std::string::npos) {
          response.fault.kind = http::Fault::Kind::StallBeforeStatus;
          // The stall far outlasts the 300 ms limit, so each attempt for the slow key ends by
          // timeout. With three retries its lookup fails after about 4 x 300 ms = 1.2 s.
          response.fault.stall = std::chrono::seconds(10);
        }
        co_return response;
      });
  ASSERT_TRUE(server);
  // Keeps run() from returning while the server has nothing to do.
  auto guard = boost::asio::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });
  point_at((*server)->port());
  auto cache = make(std::chrono::milliseconds(300));

  // The completion handler writes this local by reference, so io_ must run until it is set before
  // the test may return.
  bool slow_done = false;
  // Named keys: g++ 12 mishandles braced temporaries passed by value to a coroutine.
  LookupKey slow{"slow", std::nullopt, std::nullopt, std::nullopt};
  LookupKey fast_key{"fast", std::nullopt, std::nullopt, std::nullopt};
  boost::asio::co_spawn(
      io_, cache->lookup(std::move(slow)),
      [&](std::exception_ptr, SdResult<std::shared_ptr<const LookupResult>> r) {
        EXPECT_FALSE(r);
        slow_done = true;
      });
  auto fast = run_coro(io_, cache->lookup(std::move(fast_key)));
  EXPECT_TRUE(fast);
  // The slow key is still within its retries when the fast one has its answer, on the same cache
  // and io_context.
  EXPECT_FALSE(slow_done);
  while (!slow_done) io_.run_one();

  (*server)->stop();
  guard.reset();
  server_io.stop();
  // The thread uses server_io, a local, and so must end before the test returns.
  server_thread.join();
}

}  // namespace
}  // namespace dravik_sd::cached_client
