#include "kiv_sdk/address/manager.h"

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "dravik_sd/testing_clock.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/http/testing_run.h"
#include "platform/log/capture.h"

namespace kiv_sdk::address {
namespace {

using orv_kiv_sdk::asynchronous::testing_server::ScriptedServer;
using platform::http::testing::run_coro;

SocketAddress addr(const char* ip, std::uint16_t port = 80) {
  return {boost::asio::ip::make_address(ip), port};
}

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<AddressManager> make(std::vector<SocketAddress> addresses) {
    auto manager = run_coro(io_, AddressManager::create(StaticSource{std::move(addresses)}, false,
                                                        nullptr, clock_.fn()));
    EXPECT_TRUE(manager);
    return *manager;
  }
  SocketAddress select(AddressManager& m) {
    auto a = run_coro(io_, m.select_address(std::nullopt, ""));
    EXPECT_TRUE(a);
    return a.value_or(SocketAddress{});
  }
  static std::set<SocketAddress, AddressLess> in_service(const AddressManager& m) {
    std::set<SocketAddress, AddressLess> out;
    for (const auto& item : m.selector().snapshot()) out.insert(item.addr);
    return out;
  }

  boost::asio::io_context io_;
  dravik_sd::testing::ManualClock clock_;
};

TEST_F(ManagerTest, EmptyFirstListFails) {
  auto manager = run_coro(io_, AddressManager::create(StaticSource{}, false, nullptr, clock_.fn()));
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().client()->message, "No addresses available");
}

TEST_F(ManagerTest, RefreshIsDueAfterTheInterval) {
  auto m = make({addr("10.0.0.1"), addr("10.0.0.2"), addr("10.0.0.3")});
  EXPECT_FALSE(m->needs_refresh());
  clock_.advance(std::chrono::seconds(11));
  EXPECT_TRUE(m->needs_refresh());
  select(*m);
  EXPECT_FALSE(m->needs_refresh());
  EXPECT_EQ(in_service(*m).size(), 3u);
  for (const auto& item : m->selector().snapshot()) EXPECT_EQ(item.weight, 100u);
}

// The score judges the attempts that have ended; one whose task ended without
// an outcome counts as one without success.
TEST(AddressPoolTest, ScoreLeavesOutAttemptsStillRunning) {
  enum Step { kAttempt, kSuccess, kFailure, kAbandoned };
  const struct {
    std::string name;
    std::vector<Step> steps;
    std::uint32_t score;
  } cases[] = {
      {"no attempt", {}, 100},
      {"both still running", {kAttempt, kAttempt}, 100},
      {"one answered, one running", {kAttempt, kAttempt, kSuccess}, 100},
      {"one answered, one failed", {kAttempt, kAttempt, kSuccess, kFailure}, 50},
      {"one answered, one abandoned", {kAttempt, kAttempt, kSuccess, kAbandoned}, 50},
      {"one failed, one running", {kAttempt, kAttempt, kFailure}, 0},
      {"failures without attempts", {kFailure, kFailure}, 100},
  };
  const auto a = addr("10.0.0.1");
  for (const auto& c : cases) {
    AddressPool pool;
    pool.insert_addresses({a});
    for (const Step step : c.steps) {
      switch (step) {
        case kAttempt:
          pool.record_attempt(a);
          break;
        case kSuccess:
          pool.record_success(a);
          break;
        case kFailure:
          pool.record_failure(a);
          break;
        case kAbandoned:
          pool.record_abandoned(a);
          break;
      }
    }
    EXPECT_EQ(pool.score(a), c.score) << c.name;
  }
}

TEST_F(ManagerTest, AttemptEndsWithItsOutcomeOrWhenDropped) {
  auto m = make({addr("10.0.0.1")});
  {
    const auto chosen = select(*m);
    AttemptRecord answered(m, chosen);
    EXPECT_EQ(m->pool().stats(chosen)->in_flight, 1u);
    answered.success();
  }
  {
    // Dropped before an outcome, as when its task is cancelled.
    AttemptRecord dropped(m, select(*m));
  }
  const auto stats = *m->pool().stats(addr("10.0.0.1"));
  EXPECT_EQ(stats.attempts, 2u);
  EXPECT_EQ(stats.successes, 1u);
  EXPECT_EQ(stats.in_flight, 0u);
  EXPECT_EQ(m->pool().score(addr("10.0.0.1")), 50u);
}

TEST_F(ManagerTest, ThreeFailuresInARowRemoveAnAddress) {
  auto m = make({addr("10.0.0.1"), addr("10.0.0.2")});
  m->record_failure(addr("10.0.0.1"));
  m->record_failure(addr("10.0.0.1"));
  m->record_success(addr("10.0.0.1"));
  m->record_failure(addr("10.0.0.1"));
  m->record_failure(addr("10.0.0.1"));
  EXPECT_EQ(in_service(*m).size(), 2u);
  m->record_failure(addr("10.0.0.1"));
  EXPECT_EQ(in_service(*m), (std::set<SocketAddress, AddressLess>{addr("10.0.0.2")}));
  // The last address is never removed.
  for (int i = 0; i < 3; ++i) m->record_failure(addr("10.0.0.2"));
  EXPECT_EQ(in_service(*m).size(), 1u);
}

TEST_F(ManagerTest, PoorAddressIsBlockedOrPromoted) {
  // Three healthy addresses keep the poor one out for the block time.
  auto m = make({addr("10.0.0.1"), addr("10.0.0.2"), addr("10.0.0.3"), addr("10.0.0.4")});
  const auto poor = addr("10.0.0.4");
  auto& pool = const_cast<AddressPool&>(m->pool());
  pool.record_attempt(poor);
  pool.record_attempt(poor);
  pool.record_success(poor);
  pool.record_failure(poor);
  EXPECT_EQ(pool.score(poor), 50u);
  clock_.advance(std::chrono::seconds(11));
  select(*m);
  EXPECT_FALSE(in_service(*m).contains(poor));
  EXPECT_TRUE(m->is_blocked(poor));
  // Answers that lift its score (4 of 5) do not end the block early.
  for (int i = 0; i < 3; ++i) {
    pool.record_attempt(poor);
    pool.record_success(poor);
  }
  EXPECT_EQ(pool.score(poor), 80u);
  clock_.advance(std::chrono::seconds(11));
  select(*m);
  EXPECT_FALSE(in_service(*m).contains(poor));
  clock_.advance(std::chrono::seconds(60));
  select(*m);
  EXPECT_TRUE(in_service(*m).contains(poor));

  // With too few healthy addresses it is promoted with its scaled weight.
  auto two = make({addr("10.0.1.1"), addr("10.0.1.2")});
  auto& pool2 = const_cast<AddressPool&>(two->pool());
  for (const auto& a : {addr("10.0.1.1"), addr("10.0.1.2")}) {
    pool2.record_attempt(a);
    pool2.record_attempt(a);
    pool2.record_success(a);
    pool2.record_failure(a);
  }
  clock_.advance(std::chrono::seconds(11));
  select(*two);
  EXPECT_EQ(in_service(*two).size(), 1u);
  EXPECT_EQ(two->selector().snapshot().front().weight, 50u);
}

TEST_F(ManagerTest, RemovedAddressComesBackIntoService) {
  auto m = make({addr("10.0.0.1"), addr("10.0.0.2"), addr("10.0.0.3"), addr("10.0.0.4")});
  const auto failing = addr("10.0.0.4");
  for (int i = 0; i < 3; ++i) m->record_failure(failing);
  ASSERT_FALSE(in_service(*m).contains(failing));
  // Last in a list of four whose first three are healthy, it is judged like
  // any other; failures without attempts leave its score at 100, so it is
  // back in service and counts its failures afresh.
  clock_.advance(std::chrono::seconds(11));
  select(*m);
  EXPECT_TRUE(in_service(*m).contains(failing));
  m->record_failure(failing);
  EXPECT_TRUE(in_service(*m).contains(failing));
}

// A due refresh that fails (the lookup fails, or it delivers no address) is
// logged at WARN and leaves the addresses in service as they were.
TEST_F(ManagerTest, FailedRefreshKeepsTheAddresses) {
  ScriptedServer agent;
  dravik_sd::consul::set_agent_address_override("127.0.0.1:" + std::to_string(agent.port()));
  const auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto discovery = std::make_shared<dravik_sd::cached_client::CachedClient>(
      std::chrono::seconds(5), dravik_sd::consul::build_http_client(false, no_env), clock_.fn(),
      no_env);
  const struct {
    std::string name;
    AddressSource source;
    std::string reason;
  } cases[] = {
      {"no address delivered", StaticSource{}, "No addresses available after refresh"},
      {"lookup refused", ConsulSource{.service_name = "svc"}, "403"},
  };
  // Refused without a retry, so the lookup fails at once.
  agent.push(platform::http::ServerResponse{.status = 403, .body = "denied"});
  for (const auto& c : cases) {
    const std::vector<AddressItem> held = {{addr("10.0.0.1"), nullptr, 100},
                                           {addr("10.0.0.2"), nullptr, 100}};
    AddressManager m(c.source, false, discovery, clock_.fn(), held);
    clock_.advance(std::chrono::seconds(11));
    platform::log::ScopedCapture capture(platform::log::Level::Warn);
    const SocketAddress chosen = select(m);
    EXPECT_TRUE(chosen == addr("10.0.0.1") || chosen == addr("10.0.0.2")) << c.name;
    EXPECT_EQ(in_service(m),
              (std::set<SocketAddress, AddressLess>{addr("10.0.0.1"), addr("10.0.0.2")}))
        << c.name;
    std::vector<platform::log::CapturedRecord> records;
    for (auto& record : capture.sink().records()) {
      if (record.target == "kiv_sdk::address::manager") records.push_back(std::move(record));
    }
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, platform::log::Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with("Failed to refresh addresses: ")) << c.name;
    EXPECT_NE(records[0].message.find(c.reason), std::string::npos) << records[0].message;
  }
  dravik_sd::consul::set_agent_address_override(std::nullopt);
}

// Picks, outcomes and refreshes from several threads at once share the
// manager's locks (run under the thread sanitizer too).
TEST_F(ManagerTest, ConcurrentRequestsShareTheManager) {
  auto m = make({addr("10.0.0.1"), addr("10.0.0.2"), addr("10.0.0.3"), addr("10.0.0.4")});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      boost::asio::io_context io;
      for (int i = 0; i < 200; ++i) {
        auto chosen = run_coro(io, m->select_address(std::string("b"), "k" + std::to_string(i)));
        if (!chosen) continue;
        if ((i + t) % 3 == 0) {
          m->record_failure(*chosen);
        } else {
          m->record_success(*chosen);
        }
        if (i % 50 == 0) clock_.advance(std::chrono::seconds(11));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t attempts = 0;
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    attempts += m->pool().stats(addr(ip))->attempts;
  }
  EXPECT_GT(attempts, 0u);
}

// Discovery moves from one address to another while requests run on several
// threads: the requests under way on the new address when the list is rebuilt
// have not answered yet, and must not take it out of service. The threads hand
// over at a barrier whose completion moves the clock past the refresh interval.
// (Run under the thread sanitizer too.)
TEST_F(ManagerTest, SwitchOfAddressesUnderConcurrentRequestsKeepsTheNewOne) {
  const auto old_address = addr("10.0.0.1");
  const auto new_address = addr("10.0.0.2");
  // The manager holds the old address; the source now delivers the new one.
  auto m =
      std::make_shared<AddressManager>(StaticSource{{new_address}}, false, nullptr, clock_.fn(),
                                       std::vector<AddressItem>{{old_address, nullptr, 100}});
  constexpr int kThreads = 4;
  const auto make_due = [this]() noexcept { clock_.advance(std::chrono::seconds(11)); };
  std::barrier step(kThreads, make_due);
  // The weight the new address has while all those attempts still run.
  std::uint32_t weight_while_running = 0;
  std::barrier settle(kThreads, [&]() noexcept {
    const auto items = m->selector().snapshot();
    if (items.size() == 1 && items[0].addr == new_address) weight_while_running = items[0].weight;
  });
  std::vector<std::vector<std::optional<SocketAddress>>> picked(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      boost::asio::io_context io;
      auto& mine = picked[t];
      const auto pick = [&] {
        mine.push_back(run_coro(io, m->select_address(std::string("b"), "k" + std::to_string(t))));
      };
      pick();  // on the old address, still running when the list changes
      step.arrive_and_wait();
      if (mine[0]) m->record_success(*mine[0]);
      pick();  // refreshes onto the new address (one or more threads rebuild)
      step.arrive_and_wait();
      pick();  // refreshes again while every attempt on the new address runs
      settle.arrive_and_wait();
      for (std::size_t i = 1; i < mine.size(); ++i) {
        if (mine[i]) m->record_success(*mine[i]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(picked[t].size(), 3u);
    EXPECT_EQ(picked[t][0], old_address) << "thread " << t;
    EXPECT_EQ(picked[t][1], new_address) << "thread " << t;
    EXPECT_EQ(picked[t][2], new_address) << "thread " << t;
  }
  EXPECT_EQ(weight_while_running, 100u);
  // Once those requests have answered, the next refresh keeps it at full weight.
  clock_.advance(std::chrono::seconds(11));
  EXPECT_EQ(select(*m), new_address);
  const auto items = m->selector().snapshot();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].addr, new_address);
  EXPECT_EQ(items[0].weight, 100u);
}

TEST_F(ManagerTest, MakesTheConsulSourceFromTheConfiguration) {
  config::ClientConfig config;
  config.service_identifier = "svc";
  config.idc = "idc1";
  config.cluster = "";
  auto source = make_address_source(false, config, "bucket", nullptr);
  ASSERT_TRUE(source);
  const auto& consul = std::get<ConsulSource>(*source);
  EXPECT_EQ(consul.service_name, "svc.service.idc1");
  EXPECT_EQ(consul.service_suffix, "idc1");
  EXPECT_FALSE(consul.cluster);
  EXPECT_FALSE(consul.address_family);
}

}  // namespace
}  // namespace kiv_sdk::address
