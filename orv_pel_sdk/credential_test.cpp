/*
 * Exercises the OAuth credential provider on its own and against a scripted local server. The
 * plain tests cover construction, the authorization header and the delay arithmetic without any
 * network traffic. The fixture tests queue answers on the server first, block on a refresh, then
 * compare the provider's snapshot and the requests the server recorded. The worker test instead
 * lets the background refresh consume the queued answers and polls the snapshot from the test
 * thread.
 */
#include "orv_pel_sdk/credential.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "orv_kiv_sdk/asynchronous/testing_server.h"
#include "platform/async/runtime.h"

namespace orv_pel_sdk::credential {
namespace {

namespace http = platform::http;
using orv_kiv_sdk::asynchronous::testing_server::ScriptedServer;
using namespace std::chrono_literals;

// Pass only results that are meant to succeed: EXPECT_TRUE records a failure but does not stop the
// function before the dereference. The returned pointer is a copy, so the provider outlives the
// credential value it came from.
std::shared_ptr<OAuthProvider> provider_of(PelResult<Credentials> credentials) {
  EXPECT_TRUE(credentials);
  return std::get<OAuthCredentials>(*credentials).provider;
}

http::ServerResponse token_answer(std::string body, unsigned status = 200) {
  http::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A body sent chunked, so that no length is announced.
http::ServerResponse chunked_answer(std::string body) {
  http::ServerResponse r;
  r.stream = http::buffers_body({platform::bytes::Bytes::from_string(std::move(body))});
  return r;
}

// Members are destroyed in reverse order, so the fixture drops its client first, then the runtime,
// then the server that both talk to.
class OAuthRefreshTest : public ::testing::Test {
 protected:
  OAuthRefreshTest() : http_(*http::Client::create({})) {}

  PelResult<void> refresh(OAuthProvider& provider) {
    return runtime_.block_on(provider.refresh(http_, endpoint()));
  }
  // The two trailing slashes are deliberate: the refresh must still ask for exactly
  // "/v2/oauth/token", which SuccessReplacesTheRecord checks.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "//"; }

  ScriptedServer server_;
  platform::async::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<http::Client> http_;
};

TEST(OAuthProviderTest, ConstructionAndRequestBody) {
  auto empty = new_oauth_provider("access", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "client error: oauth: refresh_token must not be empty");
  // The conversion to the library error keeps the whole display text, so the "client error: "
  // prefix becomes part of the message.
  EXPECT_EQ(from_pel_error(empty.error()).client()->message,
            "client error: oauth: refresh_token must not be empty");

  // An empty access token is accepted because a refresh can supply one, whereas nothing could
  // replace a missing refresh token.
  auto provider = provider_of(new_oauth_provider("", "r"));
  const TokenState initial = provider->snapshot();
  EXPECT_EQ(initial.token_type, "Bearer");
  EXPECT_FALSE(initial.expires_in || initial.expires_at);
  // The token here is a"b\c; both the quote and the backslash have to be escaped to keep the body
  // valid JSON.
  EXPECT_EQ(token_request_body("a\"b\\c"),
            R"({"grant_type":"refresh_token","refresh_token":"a\"b\\c"})");
}

TEST(OAuthProviderTest, AuthorizationHeader) {
  // The old header is spelled with a capital A so that the later comparison proves the replacement
  // ignores case and leaves a single entry.
  http::Headers headers{{"Authorization", "old"}};
  auto empty = provider_of(new_oauth_provider("", "r"));
  EXPECT_EQ(empty->apply_auth_header(headers).error().to_string(),
            "client error: oauth: access_token is empty; refresh is required before sending requests");
  auto provider = provider_of(new_oauth_provider("tok", "r"));
  ASSERT_TRUE(provider->apply_auth_header(headers));
  EXPECT_EQ(headers, (http::Headers{{"authorization", "Bearer tok"}}));
  // A line feed cannot appear in a header value, so the token is refused when the header is built
  // and not when the provider is constructed.
  auto bad = provider_of(new_oauth_provider("to\nk", "r"));
  EXPECT_EQ(bad->apply_auth_header(headers).error().to_string(),
            "client error: oauth: invalid bearer token header: failed to parse header value");
}

TEST(OAuthProviderTest, WorkerDelays) {
  const OAuthTimings t;
  const auto now = MonotonicClock::now();
  struct Case {
    TokenState state;
    std::chrono::nanoseconds expected;
  };
  // With the default timings an unknown expiry waits 5 s. Otherwise the delay is the remaining
  // life less the 120 s margin, at least 1 s: 3600 - 120 = 3480, 121 - 120 = 1, and expired tokens
  // give 1 s. Without an expiry instant the lifetime in seconds stands in for it, and a lifetime
  // too large for nanoseconds saturates before the margin is taken off.
  const std::vector<Case> cases = {
      {TokenState{}, 5s},
      {TokenState{3600, "", "", {}, now + 3600s}, 3480s},
      {TokenState{121, "", "", {}, now + 121s}, 1s},
      {TokenState{0, "", "", {}, now}, 1s},
      {TokenState{0, "", "", {}, now - 10s}, 1s},
      {TokenState{3600, "", "", {}, std::nullopt}, 3480s},
      {TokenState{UINT64_MAX, "", "", {}, std::nullopt}, std::chrono::nanoseconds::max() - 120s},
  };
  for (const auto& c : cases) EXPECT_EQ(refresh_delay(c.state, t, now), c.expected);
  // An expiry beyond the clock's range saturates instead of wrapping into the past.
  EXPECT_EQ(expiry_after(now, UINT64_MAX), MonotonicClock::time_point::max());
  // Feeds the saturated instant back in: the delay must stay above a hundred years, since a
  // wrapped value would make the worker refresh continuously.
  EXPECT_GT(refresh_delay(TokenState{UINT64_MAX, "", "", {}, expiry_after(now, UINT64_MAX)}, t, now),
            24h * 365 * 100);
}

TEST_F(OAuthRefreshTest, SuccessReplacesTheRecord) {
  auto provider = provider_of(new_oauth_provider("", "r0"));
  server_.push(token_answer(R"({"access_token":"a1","refresh_token":"r1","expires_in":60})"));
  ASSERT_TRUE(refresh(*provider));
  const TokenState state = provider->snapshot();
  EXPECT_EQ(state.access_token, "a1");
  EXPECT_EQ(state.refresh_token, "r1");
  // The answer names no token type, so "Bearer" applies.
  EXPECT_EQ(state.token_type, "Bearer");
  ASSERT_TRUE(state.expires_at);
  // The lifetime is 60 s; checking for 50 leaves ten seconds of slack for a slow machine.
  EXPECT_GT(*state.expires_at, MonotonicClock::now() + 50s);

  // This answer has its own type and no lifetime. The type must reach the header exactly as sent,
  // in lower case.
  server_.push(token_answer(R"({"access_token":"a2","refresh_token":"r2","token_type":"bearer"})"));
  ASSERT_TRUE(refresh(*provider));
  http::Headers headers;
  ASSERT_TRUE(provider->apply_auth_header(headers));
  EXPECT_EQ(headers[0].second, "bearer a2");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v2/oauth/token");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_EQ(requests[0].body, R"({"grant_type":"refresh_token","refresh_token":"r0"})");
  // The second request carries r1 and not r0, which proves that the refresh token is replaced
  // together with the access token.
  EXPECT_EQ(requests[1].body, R"({"grant_type":"refresh_token","refresh_token":"r1"})");
}

TEST_F(OAuthRefreshTest, FailuresLeaveTheRecordAlone) {
  // One byte over the limit, the smallest body that must be refused.
  const std::string big(kTokenBodyLimit + 1, ' ');
  std::string exact = R"({"access_token":"x","refresh_token":"y"})";
  // Trailing spaces are legal JSON whitespace, so this pads a valid answer to exactly 1048576
  // bytes, the largest size that must be accepted.
  exact.resize(kTokenBodyLimit, ' ');
  struct Case {
    http::ServerResponse answer;
    std::string error;  // empty: success
  };
  std::vector<Case> cases;
  cases.push_back({token_answer("nope", 400), "client error: oauth: refresh failed (status=400): nope"});
  cases.push_back({token_answer(big, 200),
                   "invalid response: oauth response body too large: 1048577 bytes, max allowed: "
                   "1048576 bytes"});
  // The size check comes before the status check: an oversized 500 answer reports its length and
  // not the failed status.
  cases.push_back({token_answer(big, 500),
                   "invalid response: oauth response body too large: 1048577 bytes, max allowed: "
                   "1048576 bytes"});
  // With no announced length the limit can only be noticed while reading, so the message gives the
  // limit but no actual size.
  cases.push_back({chunked_answer(big),
                   "invalid response: oauth response body exceeds max allowed size: 1048576 bytes"});
  // A missing refresh token fails decoding, and the access token that did arrive must not be
  // stored on its own.
  cases.push_back({token_answer(R"({"access_token":"x"})"), "json error:"});
  // A 399 with a valid body succeeds while the 400 above fails, which fixes the boundary between
  // success and failure.
  cases.push_back({token_answer(R"({"access_token":"a","refresh_token":"b"})", 399), ""});
  cases.push_back({chunked_answer(exact), ""});
  for (auto& c : cases) {
    // Each case gets a new provider, so a successful case cannot change the tokens that a later
    // one expects to find.
    auto provider = provider_of(new_oauth_provider("keep", "r0"));
    server_.push(std::move(c.answer));
    auto result = refresh(*provider);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result) << c.error;
    // Only the prefix is compared, so the decoder's detail after "json error:" can vary.
    EXPECT_EQ(result.error().to_string().substr(0, c.error.size()), c.error);
    EXPECT_EQ(provider->snapshot().access_token, "keep");
    EXPECT_EQ(provider->snapshot().refresh_token, "r0");
  }
}

TEST_F(OAuthRefreshTest, RefusedConnectionIsATransportError) {
  auto provider = provider_of(new_oauth_provider("", "r"));
  // Port 1 is expected to have no listener. The refused connection must be classed as a connect
  // failure, which is what makes it retryable.
  auto result = runtime_.block_on(provider->refresh(http_, "http://127.0.0.1:1"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().get<PelSdkError::Http>());
  EXPECT_TRUE(result.error().is_retryable());
}

// Polls every 2 ms and gives up after 10 s, so a stalled worker fails the test instead of hanging
// it.
bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(OAuthRefreshTest, WorkerRefreshesBeforeExpiryAndStopsWithItsLastHolder) {
  OAuthTimings fast;
  fast.refresh_margin = 3600s;  // every token is within the margin at once
  // A 60 s lifetime less the 3600 s margin is negative, so the delay is clamped to this 1 ms. The
  // initial token has no expiry and uses the unknown-expiry delay instead.
  fast.min_delay = 1ms;
  fast.retry_interval = 1ms;
  fast.unknown_expiry_delay = 1ms;
  auto provider = provider_of(new_oauth_provider("a0", "r0", fast));
  for (int i = 1; i <= 3; ++i) {
    server_.push(token_answer(fmt::format(R"({{"access_token":"a{}","refresh_token":"r{}","expires_in":60}})", i, i)));
  }
  // The worker starts on the shard of the calling runtime worker, so the call has to be made from
  // a coroutine inside the runtime. The arguments are taken by value and so live in the
  // coroutine's frame.
  auto start = [](std::shared_ptr<OAuthProvider> p, std::shared_ptr<http::Client> c,
                  std::string e) -> boost::asio::awaitable<PelResult<void>> {
    co_return p->ensure_refresh_worker(std::move(c), std::move(e));
  };
  ASSERT_TRUE(runtime_.block_on(start(provider, http_, endpoint())));
  EXPECT_TRUE(provider->worker_started());
  // Seeing a3 takes three refreshes in a row, so the worker must reschedule itself after each
  // success.
  ASSERT_TRUE(wait_for([&] { return provider->snapshot().access_token == "a3"; }));

  // Once the script runs dry every refresh fails; releasing the provider ends
  // the worker, after which the endpoint hears nothing more.
  provider.reset();
  const auto seen = server_.requests().size();
  std::this_thread::sleep_for(50ms);  // a live worker would call again within 1 ms
  // The extra one allows for a request already under way when the provider was released.
  EXPECT_LE(server_.requests().size(), seen + 1);
}

// The plain test thread belongs to no runtime, so there is no shard to start on. The failed
// attempt must not mark the worker as started.
TEST(OAuthProviderTest, WorkerNeedsARuntime) {
  auto provider = provider_of(new_oauth_provider("a", "r"));
  auto result = provider->ensure_refresh_worker(*http::Client::create({}), "http://127.0.0.1:1");
  ASSERT_FALSE(result);
  EXPECT_FALSE(provider->worker_started());
}

}  // namespace
}  // namespace orv_pel_sdk::credential
