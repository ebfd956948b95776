#include "kiv_sdk/address/manager.h"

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
  EXPECT_EQ(pool.score(poor), 50u);
  clock_.advance(std::chrono::seconds(11));
  select(*m);
  EXPECT_FALSE(in_service(*m).contains(poor));
  EXPECT_TRUE(m->is_blocked(poor));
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
