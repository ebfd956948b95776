/*
 * Runs the agent client against a scripted fake agent on a Unix-domain socket in a temporary
 * directory. The fetch helper makes a bare call without cache or limit; the token helper goes
 * through the fixture's mutex and cache, so later calls in a test see what earlier ones stored.
 * Where a cached and a fetched token have the same text, the fake's call log tells them apart. The
 * last test needs no socket and checks message bytes alone.
 */
#include "jor_inner/agent.h"

#include <filesystem>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "jor_inner/testing/fake_identity_agent.h"
#include "jor_inner/testing/jwt_builder.h"
#include "platform/http/testing_run.h"

namespace jor_inner::agent {
namespace {

using platform::http::testing::run_coro;
using testing::AgentAnswer;
using testing::AgentSvid;
using testing::FakeIdentityAgent;
using testing::jwt_expiring_in;

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// an untouched cache.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array, not a
    // pointer to the literal.
    char pattern[] = "/tmp/jor-agent-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string socket_path(const char* name = "agent.sock") const { return dir_ + "/" + name; }
  JorResult<std::string> fetch(const std::string& path) {
    return run_coro(io_, fetch_jwt_svid(path));
  }
  // The default limit only ends a hang: an answer, however slow a loaded machine
  // makes it, comes well inside it.
  JorResult<std::string> token(const std::string& path,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return run_coro(io_, agent_token(path, mutex_, cache_, limit));
  }

  std::string dir_;
  boost::asio::io_context io_;
  platform::async::AsyncMutex mutex_;
  CachedJorToken cache_;
};

AgentAnswer svids(std::vector<AgentSvid> list) {
  return AgentAnswer{AgentAnswer::Kind::Svids, std::move(list), 0, {}};
}

// fetch returns the first token unchecked: tok-1 is no JWT, and even an empty token counts as
// success. Expiry matters only in the agent_token tests below.
TEST_F(AgentFixture, AnswersBecomeTokensOrErrors) {
  struct Case {
    AgentAnswer answer;
    std::optional<std::string> token;
    std::string error;
  };
  const Case cases[] = {
      {svids({{"spiffe://a", "tok-1", "h"}}), "tok-1", ""},
      {svids({{"spiffe://a", "first", ""}, {"spiffe://b", "second", ""}, {"spiffe://c", "third", ""}}),
       "first", ""},
      {svids({{"spiffe://a", "", ""}}), "", ""},
      {svids({}), std::nullopt, "invalid JWT SVID token"},
      {AgentAnswer{AgentAnswer::Kind::Status, {}, 7, "denied"}, std::nullopt,
       "JOR agent request failed: status: The caller does not have permission to execute the "
       "specified operation, message: \"denied\", details: [], metadata: MetadataMap { headers: {} }"},
      {AgentAnswer{AgentAnswer::Kind::NoMessage, {}, 0, {}}, std::nullopt,
       "JOR agent request failed: status: Internal error, message: \"Missing response message.\", "
       "details: [], metadata: MetadataMap { headers: {} }"},
  };
  FakeIdentityAgent agent(socket_path());
  for (const auto& c : cases) {
    agent.script({c.answer});
    auto result = fetch(agent.socket_path());
    if (c.token) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(*result, *c.token);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
  const auto calls = agent.calls();
  // One logged call per case shows that fetch does not retry after an error status.
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].method, kFetchJwtSvidPath);
  EXPECT_EQ(calls[0].authority, "[::]");
  EXPECT_EQ(calls[0].audience, std::vector<std::string>{"jor"});
  EXPECT_EQ(calls[0].spiffe_id, "");
  EXPECT_EQ(calls[0].security_header, "true");
}

TEST_F(AgentFixture, MissingOrDroppingAgentIsAConnectionFailure) {
  auto missing = fetch(socket_path("missing.sock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "JOR agent connection failed: transport error");
  // A 200-character file name exceeds what a Unix socket address holds (108 bytes on Linux). This
  // must come back as an error value, not as an exception.
  auto too_long = fetch(dir_ + "/" + std::string(200, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), JorError::Kind::AgentConnection);

  // A listener that takes the connection and closes it at once.
  boost::asio::io_context listener_io;
  // The constructor binds and listens before the thread starts, so the client can connect even if
  // it gets there ahead of accept.
  boost::asio::local::stream_protocol::acceptor acceptor(
      listener_io, boost::asio::local::stream_protocol::endpoint(socket_path("drop.sock")));
  std::thread dropper([&] {
    boost::asio::local::stream_protocol::socket peer(listener_io);
    acceptor.accept(peer);
    peer.close();
  });
  auto dropped = fetch(socket_path("drop.sock"));
  // Join before asserting: a failed ASSERT returns from the test, and destroying a joinable thread
  // ends the process.
  dropper.join();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), JorError::Kind::AgentConnection);
}

TEST_F(AgentFixture, LongLivedTokensAreServedFromTheCache) {
  FakeIdentityAgent agent(socket_path());
  const std::string long_lived = jwt_expiring_in(std::chrono::seconds(3600));
  agent.script({svids({{"spiffe://a", long_lived, ""}})});
  EXPECT_EQ(*token(agent.socket_path()), long_lived);
  EXPECT_EQ(*token(agent.socket_path()), long_lived);
  EXPECT_EQ(agent.calls().size(), 1u);
}

// When a cached token falls due comes from its expiry (token_cache_test); here
// the cache is made due by hand, so no wall time passes between the calls.
TEST_F(AgentFixture, ADueTokenIsAskedForAgain) {
  FakeIdentityAgent agent(socket_path());
  const std::string long_lived = jwt_expiring_in(std::chrono::seconds(3600));
  agent.script({svids({{"spiffe://a", long_lived, ""}})});
  EXPECT_EQ(*token(agent.socket_path()), long_lived);
  cache_.refresh_at = {};
  EXPECT_EQ(*token(agent.socket_path()), long_lived);
  EXPECT_EQ(agent.calls().size(), 2u);
}

TEST_F(AgentFixture, FailuresFallBackToAStillValidToken) {
  FakeIdentityAgent agent(socket_path());
  const std::string due = jwt_expiring_in(std::chrono::seconds(3600));
  // One answer for each call below, in order: the first fills the cache, the other three fail in
  // different ways.
  agent.script({svids({{"spiffe://a", due, ""}}),
                AgentAnswer{AgentAnswer::Kind::Status, {}, 14, "down"},
                svids({{"spiffe://a", jwt_expiring_in(std::chrono::seconds(-5)), ""}}),
                AgentAnswer{AgentAnswer::Kind::Hang, {}, 0, {}}});
  EXPECT_EQ(*token(agent.socket_path()), due);
  cache_.refresh_at = {};                       // due, still valid; a failed call leaves it so
  EXPECT_EQ(*token(agent.socket_path()), due);  // status error
  EXPECT_EQ(*token(agent.socket_path()), due);  // expired answer
  EXPECT_EQ(*token(agent.socket_path(), std::chrono::milliseconds(200)), due);  // too slow
  // Four calls mean that no fallback moved the refresh time forward; otherwise the next request
  // would have been served from the cache.
  EXPECT_EQ(agent.calls().size(), 4u);
}

TEST_F(AgentFixture, FailuresWithoutCacheAreReported) {
  FakeIdentityAgent agent(socket_path());
  agent.script({AgentAnswer{AgentAnswer::Kind::Hang, {}, 0, {}}});
  auto slow = token(agent.socket_path(), std::chrono::milliseconds(200));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().to_string(), "JOR agent request timed out");
  agent.script({svids({{"spiffe://a", jwt_expiring_in(std::chrono::seconds(-5)), ""}})});
  // The timed-out call must have released the mutex, or this one could not get as far as judging
  // the new answer.
  auto expired = token(agent.socket_path());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), JorError::Kind::InvalidJwtSvid);
}

TEST(AgentWireTest, RequestAndAnswerEncoding) {
  // A zero compression flag, the length 5 in four big-endian bytes, then tag 0x0a (field 1),
  // length 3 and the text. Without the explicit size 10 the string would end at the first zero
  // byte.
  EXPECT_EQ(encode_request_frame(), std::string("\0\0\0\0\x05\x0a\x03jor", 10));
  // One SVID with an unknown varint field 9 skipped.
  const std::string answer = std::string("\x0a\x0a\x12\x03tok\x48\x01\x1a\x01h", 12);
  // The outer length 0x0a covers 5 bytes of svid, 2 of field 9 and 3 of hint; tag 0x48 is 9 * 8
  // plus wire type 0.
  auto svids = decode_response(answer);
  ASSERT_TRUE(svids);
  ASSERT_EQ(svids->size(), 1u);
  EXPECT_EQ((*svids)[0].svid, "tok");
  EXPECT_EQ((*svids)[0].hint, "h");
  // The outer length promises 5 bytes, but only 2 follow.
  EXPECT_FALSE(decode_response(std::string("\x0a\x05\x12\x03", 4)));
  // All lengths fit here, but the svid is the single byte 0xff, which is not UTF-8 as a protobuf
  // string must be.
  EXPECT_FALSE(decode_response(std::string("\x0a\x03\x12\x01\xff", 5)));
}

}  // namespace
}  // namespace jor_inner::agent
