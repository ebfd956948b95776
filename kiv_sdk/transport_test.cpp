/*
 * Checks URL building, address parsing and Transport, the last against servers on the loopback
 * address. The fixture's make builds a Transport through Transport::create with a map in place of
 * the process environment, and its send pushes one GET through it; both run to completion on the
 * shared io_context. The tests differ in where the addresses come from: a fixed endpoint, a static
 * list or discovery. They then compare the results with the requests that the servers recorded.
 */
#include "kiv_sdk/transport.h"

#include <map>

#include <gtest/gtest.h>

#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/http/testing_run.h"
#include "platform/log/capture.h"

namespace kiv_sdk::transport {
namespace {

namespace http = platform::http;
using orv_kiv_sdk::asynchronous::testing_server::ScriptedServer;
using platform::http::testing::run_coro;

TEST(BuildUrlTest, PathOrVirtualHostStyle) {
  struct Case {
    std::string scheme, host, bucket, key, expected;
  };
  // The host decides the style: a service domain takes the bucket as its first label, but the same
  // domain with a port stays path style, as the last row shows. An empty key leaves no trailing
  // slash.
  const Case cases[] = {
      {"http", "10.0.0.5:8080", "b", "a b/c.txt", "http://10.0.0.5:8080/b/a%20b/c.txt"},
      {"https", "10.0.0.7:9000", "b", "k", "https://10.0.0.7:9000/b/k"},
      {"http", "[::1]:80", "b", "", "http://[::1]:80/b"},
      {"http", "x.kiv-north1.dravik-inner.net", "b", "k",
       "http://b.x.kiv-north1.dravik-inner.net/k"},
      {"http", "kiv-north1.dravik-inner.net", "b", "", "http://b.kiv-north1.dravik-inner.net"},
      {"http", "kiv-north1.dravik-inner.net:80", "b", "k",
       "http://kiv-north1.dravik-inner.net:80/b/k"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_url(c.scheme, c.host, c.bucket, c.key), c.expected);
}

TEST(StaticAddressesTest, DropsWhatDoesNotParse) {
  // Of the four pieces, "bad" and the empty one between the two semicolons are dropped, which
  // leaves two.
  EXPECT_EQ(parse_static_addresses("10.0.0.1:80;bad;;10.0.0.2:80").size(), 2u);
  EXPECT_TRUE(parse_static_addresses("bad;also-bad").empty());
  // Pieces are not trimmed, so the leading space alone makes this address unusable.
  EXPECT_TRUE(parse_static_addresses(" 10.0.0.1:80").empty());
  // An IPv6 address needs its brackets, so only the first piece survives.
  const auto v6 = parse_static_addresses("[::1]:9000;::1:9000");
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_TRUE(v6[0].address().is_v6());
  EXPECT_EQ(v6[0].port(), 9000);
}

class TransportTest : public ::testing::Test {
 protected:
  // The agent override lives outside the fixture; if it stayed set, a later test would look for
  // the agent at the port of a server that is gone.
  void TearDown() override { dravik_sd::consul::set_agent_address_override(std::nullopt); }

  // The lookup holds its own copy of env and answers nullopt for names not in it. A failed create
  // is reported here without ending the test, and the caller gets null, so callers assert on the
  // result before using it.
  std::shared_ptr<Transport> make(config::ClientConfig config,
                                  std::map<std::string, std::string> env = {}) {
    auto shared = std::make_shared<const config::ClientConfig>(std::move(config));
    auto transport =
        run_coro(io_, Transport::create(shared, "bucket",
                                        [env](std::string_view name) -> std::optional<std::string> {
                                          auto it = env.find(std::string(name));
                                          if (it == env.end()) return std::nullopt;
                                          return it->second;
                                        }));
    EXPECT_TRUE(transport) << transport.error().format_message();
    return transport ? *transport : nullptr;
  }
  KivResult<http::Response> send(Transport& t, std::string key,
                                 std::optional<StringMap> query = {}) {
    return run_coro(io_, t.send(Method::Get, {{"x-a", "1"}}, nullptr, "bucket", std::move(key),
                                std::move(query)));
  }
  static http::ServerResponse status(unsigned code) {
    http::ServerResponse r;
    r.status = code;
    return r;
  }

  boost::asio::io_context io_;
};

TEST_F(TransportTest, FixedEndpointSendsThePathStyleUrl) {
  ScriptedServer server;
  server.push(status(503));
  config::ClientConfig config;
  config.endpoint = "127.0.0.1:" + std::to_string(server.port());
  auto t = make(config);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->address_manager());
  auto response = send(*t, "a b/c.txt");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503u);
  ASSERT_TRUE(send(*t, "k", StringMap{{"uploadId", "u 1"}, {"partNumber", "2"}}));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].target, "/bucket/a%20b/c.txt");
  EXPECT_EQ(requests[0].header("x-a"), "1");
  // The query comes out in key order, not in the order written above, and its space becomes "+"
  // where the path uses "%20".
  EXPECT_EQ(requests[1].target, "/bucket/k?partNumber=2&uploadId=u+1");
}

TEST_F(TransportTest, StaticListRecordsEveryOutcome) {
  std::uint16_t closed_port = 0;
  {
    // The server lives only for this scope; afterwards its port serves as the dead address.
    ScriptedServer closed;
    closed_port = closed.port();
  }
  ScriptedServer server;
  for (int i = 0; i < 12; ++i) server.push(status(500));
  const std::string live = "127.0.0.1:" + std::to_string(server.port());
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port);
  // The capture has to start before make, because the announcement is logged while the transport
  // is created.
  platform::log::ScopedCapture capture(platform::log::Level::Debug);
  auto t = make({}, {{"TEST_KIVAPI_ADDR", live + ";" + dead}});
  ASSERT_TRUE(t && t->address_manager());
  // The redirection is announced once, at DEBUG, with the addresses.
  const std::string announced =
      "Using static addresses from TEST_KIVAPI_ADDR: [" + live + ", " + dead + "]";
  int announcements = 0;
  for (const auto& record : capture.sink().records()) {
    EXPECT_LT(record.level, platform::log::Level::Warn) << record.message;
    if (record.message != announced) continue;
    ++announcements;
    EXPECT_EQ(record.level, platform::log::Level::Debug);
    EXPECT_EQ(record.target, "kiv_sdk::transport");
  }
  EXPECT_EQ(announcements, 1);
  int failures = 0;
  int responses = 0;
  // Which address a send gets is not fixed, so the loop runs until the dead one has failed three
  // times, or for at most the 12 answers queued above.
  for (int i = 0; i < 12 && failures < 3; ++i) {
    auto response = send(*t, "k");
    if (response) {
      ++responses;
      EXPECT_EQ(response->status, 500u);
    } else {
      ++failures;
      EXPECT_EQ(response.error().client()->message.rfind("Request failed: ", 0), 0u);
    }
  }
  const auto& pool = t->address_manager()->pool();
  const auto live_addr = *parse_socket_address(live);
  const auto dead_addr = *parse_socket_address(dead);
  // Each 500 counts as a success of the live address, since the server did answer.
  EXPECT_EQ(pool.stats(live_addr)->successes, static_cast<std::uint64_t>(responses));
  EXPECT_EQ(pool.stats(dead_addr)->failures, static_cast<std::uint64_t>(failures));
  if (failures == 3) {
    // Three failures in a row took the dead address out of service.
    EXPECT_EQ(t->address_manager()->selector().snapshot().size(), 1u);
  }
}

TEST_F(TransportTest, DiscoveredAddressesServeTheRequests) {
  ScriptedServer object_server;
  ScriptedServer agent;
  // create already asks the agent, so the override and the queued answer must both be in place
  // before make.
  dravik_sd::consul::set_agent_address_override("127.0.0.1:" + std::to_string(agent.port()));
  http::ServerResponse discovered;
  discovered.body = R"([{"Host":"127.0.0.1","Port":)" + std::to_string(object_server.port()) +
                    R"(,"Tags":{"weight":"50"}}])";
  discovered.headers.emplace_back("X-Consul-Result-Hash", "h");
  agent.push(std::move(discovered));
  config::ClientConfig config;
  config.force_service_identifier = true;
  config.service_identifier = "kiv.api";
  auto t = make(config);
  ASSERT_TRUE(t);
  EXPECT_EQ(agent.requests().front().target, "/v1/lookup/name?name=kiv.api&cluster=default");
  ASSERT_TRUE(send(*t, "k"));
  EXPECT_EQ(object_server.requests().front().target, "/bucket/k");
  // The weight arrives as the string "50" in the tags and ends up as a number.
  EXPECT_EQ(t->address_manager()->selector().snapshot().front().weight, 50u);
}

TEST_F(TransportTest, NoAddressesFailConstruction) {
  ScriptedServer agent;
  dravik_sd::consul::set_agent_address_override("127.0.0.1:" + std::to_string(agent.port()));
  http::ServerResponse empty;
  empty.body = "[]";
  empty.headers.emplace_back("X-Consul-Result-Hash", "h");
  agent.push(std::move(empty));
  config::ClientConfig config;
  config.force_service_identifier = true;
  // create is called directly, since make would record the expected error as a test failure.
  auto shared = std::make_shared<const config::ClientConfig>(config);
  auto t = run_coro(io_, Transport::create(shared, "bucket", [](std::string_view) {
                      return std::optional<std::string>();
                    }));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().client()->message,
            "Failed to create address manager: message: No addresses available");
}

}  // namespace
}  // namespace kiv_sdk::transport
