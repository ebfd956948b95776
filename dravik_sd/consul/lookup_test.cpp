/*
 * Checks the agent lookup from its pure pieces up to whole requests. Address choice, URL building,
 * body parsing and error texts are compared with expected values without a server; the fixture
 * tests then run lookups against a scripted local server. Cases hand in their environment as a
 * map. Responses are queued before the lookup that consumes them, and the server's recorded
 * requests show whether and how often a lookup went out. Freshness of a held answer follows a
 * hand-moved clock.
 */
#include "dravik_sd/consul/lookup.h"

#include <map>

#include <gtest/gtest.h>

#include "dravik_sd/testing_clock.h"
#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/http/testing_run.h"

namespace dravik_sd::consul {
namespace {

namespace http = platform::http;
using orv_kiv_sdk::asynchronous::testing_server::ScriptedServer;
using platform::http::testing::run_coro;

// The returned reader owns the map, so it stays usable after this call and inside a coroutine. A
// variable set to "" comes back as an empty string and an absent one as nullopt, which lets cases
// tell the two apart.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AgentAddressTest, ComesFromTheFirstSetVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // An empty host variable is passed over, so the second row takes MY_HOST_IP. An IPv4 variable
  // wins over MY_HOST_IPV6, and an IPv6 host gains brackets. The port may carry a leading plus,
  // but 70000 (above 65535), "-1" and "" fall back to 2280. A host name such as "agent.local" is
  // not an IP address and gives the loopback address.
  const Case cases[] = {
      {{}, "127.0.0.1:2280"},
      {{{"CONSUL_HTTP_HOST", ""}, {"MY_HOST_IP", "10.0.0.3"}}, "10.0.0.3:2280"},
      {{{"QXE_HOST_IP", "10.0.0.4"}, {"MY_HOST_IPV6", "::1"}}, "10.0.0.4:2280"},
      {{{"MY_HOST_IPV6", "::1"}}, "[::1]:2280"},
      {{{"CONSUL_HTTP_PORT", "+80"}}, "127.0.0.1:80"},
      {{{"CONSUL_HTTP_PORT", "70000"}}, "127.0.0.1:2280"},
      {{{"CONSUL_HTTP_PORT", "-1"}}, "127.0.0.1:2280"},
      {{{"CONSUL_HTTP_PORT", ""}}, "127.0.0.1:2280"},
      {{{"CONSUL_HTTP_HOST", "agent.local"}}, "127.0.0.1:2280"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_address_from_env(env_of(c.env)), c.expected);
}

TEST(LookupUrlTest, QueryFollowsTheOptions) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string name;
    std::optional<std::string> suffix, cluster;
    std::optional<std::uint64_t> limit;
    std::string expected_query;
  };
  // The suffix turns "a" into "a.service.x" but leaves "a.service.b" alone, as that name already
  // has its service part. Both host variables together give dual-stack with unique=v6; one alone
  // gives just its family and no unique. The whole string is compared, so the order of the
  // parameters counts too.
  const Case cases[] = {
      {{}, "a", std::nullopt, std::nullopt, std::nullopt, "name=a"},
      {{}, "a", "x", std::nullopt, std::nullopt, "name=a.service.x"},
      {{}, "a.service.b", "x", std::nullopt, std::nullopt, "name=a.service.b"},
      {{{"DRAVIK_HOST_IP", "1"}, {"DRAVIK_HOST_IPV6", "2"}},
       "a",
       std::nullopt,
       "c1",
       5,
       "name=a&addr-family=dual-stack&unique=v6&cluster=c1&limit=5"},
      {{{"DRAVIK_HOST_IPV6", "2"}},
       "a",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "name=a&addr-family=v6"},
      {{{"DRAVIK_HOST_IP", "1"}},
       "a",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "name=a&addr-family=v4"},
  };
  for (const auto& c : cases) {
    auto options = LookupOptions::create(c.name, env_of(c.env));
    options.service_suffix = c.suffix;
    options.cluster = c.cluster;
    options.limit = c.limit;
    EXPECT_EQ(lookup_request_url(options, "127.0.0.1:2280"),
              "http://127.0.0.1:2280/v1/lookup/name?" + c.expected_query);
  }
}

TEST(EndpointsFromBodyTest, ReadsAddressesAndWeights) {
  // A weight of "+7" reads as 7 and "0" stays 0, while "-1", "x" and a missing tag take the
  // default of 10 without failing the endpoint.
  auto endpoints = endpoints_from_body(
      R"([{"Host":"10.0.0.1","Port":80,"Tags":{"weight":"+7"}},
          {"Host":"::1","Port":81,"Tags":{"weight":"-1"}},
          {"Host":"10.0.0.2","Port":82,"Tags":{"weight":"x"}},
          {"Host":"10.0.0.3","Port":83,"Tags":{}},
          {"Host":"10.0.0.4","Port":84,"Tags":{"weight":"0"}}])");
  ASSERT_TRUE(endpoints);
  ASSERT_EQ(endpoints->size(), 5u);
  const std::uint32_t weights[] = {7, 10, 10, 10, 0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*endpoints)[i]->weight, weights[i]) << i;
  EXPECT_TRUE((*endpoints)[1]->addr.address().is_v6());
  // The tag keeps its text as sent, plus sign included, although the weight was read from it as a
  // number.
  EXPECT_EQ((*endpoints)[0]->tags.at("weight"), "+7");

  auto host_name = endpoints_from_body(R"([{"Host":"a.b","Port":1,"Tags":{}}])");
  ASSERT_FALSE(host_name);
  EXPECT_EQ(host_name.error().display(), "Message: failed to parse as IpAddr");
  // An empty array is a valid answer without endpoints; an object in place of the array is an
  // error.
  EXPECT_TRUE(endpoints_from_body("[]")->empty());
  EXPECT_FALSE(endpoints_from_body("{}"));
}

TEST(SdErrorTest, DisplayTexts) {
  EXPECT_EQ(SdError(SdError::InvalidParam{"p", std::nullopt}).display(),
            "Invalid param: p, source: None");
  EXPECT_EQ(SdError(SdError::InvalidParam{"p", "x"}).display(),
            "Invalid param: p, source: Some(x)");
  EXPECT_EQ(SdError(SdError::NoEndpoint{}).display(), "No endpoint");
}

class LookupFixture : public ::testing::Test {
 protected:
  // Each call gives a client with no held answer, aimed at the scripted server's port instead of
  // the agent address. The 5 second default replaces the HTTP client's own 500 ms, and the cache
  // time stays at the options' 15 seconds.
  ConsulClient client_for(ScriptedServer& server, std::optional<std::chrono::milliseconds> timeout =
                                                      std::chrono::seconds(5)) {
    auto options = LookupOptions::create("svc", env_of({}));
    options.client = build_http_client(false, env_of({}));
    options.timeout = timeout;
    return ConsulClient(lookup_request_url(options, "127.0.0.1:" + std::to_string(server.port())),
                        options.client, options.timeout, options.cache_ttl, clock_.fn());
  }
  // An empty hash leaves the header out altogether instead of sending it without a value.
  static http::ServerResponse answer(unsigned status, std::string body, std::string hash = {}) {
    http::ServerResponse r;
    r.status = status;
    r.body = std::move(body);
    if (!hash.empty()) r.headers.emplace_back("X-Consul-Result-Hash", hash);
    return r;
  }

  boost::asio::io_context io_;
  // Clients built through client_for share this clock's offset, so advancing it later also moves
  // the time they see.
  testing::ManualClock clock_;
};

constexpr const char* kOne = R"([{"Host":"10.0.0.1","Port":80,"Tags":{}}])";

TEST_F(LookupFixture, ConditionalRefreshKeepsTheSameAnswer) {
  ScriptedServer server;
  // Answers are consumed in this order, one per request, so a lookup served from the held answer
  // must not use one up.
  server.push(answer(200, kOne, "h1"));
  server.push(answer(304, ""));
  server.push(answer(503, "down"));
  auto client = client_for(server);
  // With no retries the 503 is final after one request, and the three queued answers are enough.
  const auto env = env_of({{"CONSUL_HTTP_MAX_RETRIES", "0"}});
  auto first = run_coro(io_, client.lookup(env));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->result_hash, "h1");
  // Fresh: no request.
  auto again = run_coro(io_, client.lookup(env));
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(server.requests().size(), 1u);

  // 16 seconds is just past the 15 second cache time, so the next lookup has to ask again. It
  // sends the held hash "h1", and the 304 yields the very same object, as the pointer comparison
  // shows.
  clock_.advance(std::chrono::seconds(16));
  auto not_modified = run_coro(io_, client.lookup(env));
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->get(), first->get());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].header("X-Consul-Result-Hash"), "h1");
  EXPECT_FALSE(server.requests()[0].header("X-Consul-Result-Hash"));

  clock_.advance(std::chrono::seconds(16));
  auto failed = run_coro(io_, client.lookup(env));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Message: consul returned 503: down");
  // A failed refresh returns its error instead of the expired answer, yet the client keeps that
  // answer, still marked as not fresh.
  EXPECT_EQ(client.held().get(), first->get());
  EXPECT_FALSE(client.holds_fresh_answer());
}

// A time-out or cache time too long for the clock's nanoseconds means no limit:
// the lookup does not time out at once, and its answer stays fresh.
TEST_F(LookupFixture, HugeTimeOutAndCacheTimeMeanNoLimit) {
  ScriptedServer server;
  server.push(answer(200, kOne, "h1"));
  auto options = LookupOptions::create("svc", env_of({}));
  // The value is the largest unsigned 64-bit number, more than a signed 64-bit count of
  // milliseconds can hold; it is expected to be capped at the maximum, not to wrap to a negative
  // time-out.
  options.client =
      build_http_client(false, env_of({{"CONSUL_HTTP_TIMEOUT", "18446744073709551615"}}));
  EXPECT_EQ(options.client->timeout, std::chrono::milliseconds::max());
  ConsulClient client(lookup_request_url(options, "127.0.0.1:" + std::to_string(server.port())),
                      options.client, std::chrono::milliseconds::max(),
                      std::chrono::milliseconds::max(), clock_.fn());
  auto first = run_coro(io_, client.lookup(env_of({})));
  ASSERT_TRUE(first) << first.error().display();
  // A year is far beyond the usual 15 seconds, so a fresh answer here shows that the expiry did
  // not overflow into the past.
  clock_.advance(std::chrono::hours(24 * 365));
  EXPECT_TRUE(client.holds_fresh_answer());
  auto again = run_coro(io_, client.lookup(env_of({})));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LookupFixture, RetriesByStatusAndCount) {
  struct Case {
    std::optional<std::string> max_retries;
    unsigned status;
    std::size_t attempts;
  };
  // Attempts are the first try plus the retries: unset or unreadable "x" means three retries and
  // so 4 requests, and "+1" means 2. A 403 is not retried even though retries are available.
  const Case cases[] = {
      {std::nullopt, 503, 4}, {"0", 503, 1}, {"+1", 500, 2}, {std::nullopt, 403, 1}, {"x", 503, 4},
  };
  for (const auto& c : cases) {
    ScriptedServer server;
    // Five answers are one more than the highest expected count, so a surplus attempt would show
    // up. The numbered bodies prove that the error comes from the last attempt: after 4 requests
    // it reads "body3".
    for (int i = 0; i < 5; ++i) server.push(answer(c.status, "body" + std::to_string(i)));
    auto client = client_for(server);
    std::map<std::string, std::string> vars;
    if (c.max_retries) vars["CONSUL_HTTP_MAX_RETRIES"] = *c.max_retries;
    auto result = run_coro(io_, client.lookup(env_of(vars)));
    ASSERT_FALSE(result);
    EXPECT_EQ(server.requests().size(), c.attempts) << c.status;
    EXPECT_EQ(result.error().display(), "Message: consul returned " + std::to_string(c.status) +
                                            ": body" + std::to_string(c.attempts - 1));
  }
}

TEST_F(LookupFixture, RefusedConnectionIsRetriedThenAnHttpError) {
  std::uint16_t port = 0;
  {
    // The inner scope destroys the server before the lookup starts, keeping only its port number
    // to connect to.
    ScriptedServer closed;
    port = closed.port();
  }
  auto options = LookupOptions::create("svc", env_of({}));
  options.client = build_http_client(false, env_of({}));
  ConsulClient client(lookup_request_url(options, "127.0.0.1:" + std::to_string(port)),
                      options.client, std::chrono::seconds(2), options.cache_ttl, clock_.fn());
  auto result = run_coro(io_, client.lookup(env_of({})));
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<SdError::Http>(result.error().value()));
  EXPECT_EQ(result.error().display().rfind("HttpClient error: ", 0), 0u);
}

TEST_F(LookupFixture, BadBodiesFailWithoutRetry) {
  struct Case {
    std::string body;
    bool http_error;
  };
  // Text that is not JSON ends as an Http error, while well-formed JSON with an unreadable host
  // does not. Retries keep their default here, so the single request shows that neither is
  // retried.
  const Case cases[] = {{"not json", true}, {R"([{"Host":"h","Port":1,"Tags":{}}])", false}};
  for (const auto& c : cases) {
    ScriptedServer server;
    server.push(answer(200, c.body, "h"));
    auto client = client_for(server);
    auto result = run_coro(io_, client.lookup(env_of({})));
    ASSERT_FALSE(result);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(std::holds_alternative<SdError::Http>(result.error().value()), c.http_error);
  }
}

TEST_F(LookupFixture, TimeOutBoundsEachAttempt) {
  ScriptedServer server;
  http::ServerResponse stalled = answer(200, kOne, "h");
  stalled.fault.kind = http::Fault::Kind::StallBeforeStatus;
  // The stall is far longer than the client's 100 ms, so the time-out must end the attempt. This
  // wait runs in real time, not on the manual clock.
  stalled.fault.stall = std::chrono::seconds(5);
  server.push(std::move(stalled));
  auto client = client_for(server, std::chrono::milliseconds(100));
  auto result = run_coro(io_, client.lookup(env_of({{"CONSUL_HTTP_MAX_RETRIES", "0"}})));
  ASSERT_FALSE(result);
  const auto& http_error = std::get<SdError::Http>(result.error().value());
  EXPECT_EQ(http_error.error.kind, http::ErrorKind::Timeout);
}

}  // namespace
}  // namespace dravik_sd::consul
