/*
 * Runs the default token provider against a temporary directory and a made-up environment. The
 * chosen source lives in one process-wide cell, so each test first resets it through
 * select_with(), which only installs the inputs; the source itself is picked by the next token()
 * call. The last test calls the selection function directly and leaves the cell out.
 */
#include "kiv_sdk/default_jor.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "jor_inner/testing/jwt_builder.h"
#include "platform/http/testing_run.h"

namespace kiv_sdk::jor {
namespace {

using jor_inner::testing::jwt_expiring_in;
using platform::http::testing::run_coro;

class DefaultProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/kiv-jor-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // With no variables and a default socket path that does not exist, nothing can be selected,
    // whatever the machine running the test has set up.
    select_with({});
  }
  void TearDown() override {
    // The cell outlives the fixture, so the default inputs are put back before the directory that
    // the current ones point to is removed.
    reset_token_source_for_testing({});
    std::filesystem::remove_all(dir_);
  }
  void select_with(std::map<std::string, std::string> vars) {
    // The map is shared with the reader, so a test can edit *env_ after selecting and the next
    // selection sees the change.
    env_ = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
    reset_token_source_for_testing(
        {[env = env_](std::string_view name) -> std::optional<std::string> {
           auto it = env->find(std::string(name));
           if (it == env->end()) return std::nullopt;
           return it->second;
         },
         dir_ + "/no-agent.sock"});
  }
  KivResult<std::string> token() { return run_coro(io_, provider_.token()); }
  std::string write_file(const char* name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  static std::string message(const KivResult<std::string>& r) {
    return r.error().client()->message;
  }

  std::string dir_;
  std::shared_ptr<std::map<std::string, std::string>> env_;
  boost::asio::io_context io_;
  // Declared before the provider, which keeps a plain pointer to it: members are destroyed in
  // reverse order, so the runtime goes last.
  platform::async::Runtime runtime_{platform::async::RuntimeOptions{.worker_threads = 1}};
  DefaultJorTokenProvider provider_{&runtime_};
};

TEST_F(DefaultProviderTest, TextSourceIsCheckedOnEveryCall) {
  const std::string good = jwt_expiring_in(std::chrono::seconds(3600));
  // The socket variable names a path that exists, and the text still wins over it.
  select_with({{"SEC_TOKEN_STRING", good}, {"JOR_AGENT_SOCKET_PATH", dir_}});
  EXPECT_EQ(*token(), good);
  // Later changes of the environment do not change the chosen source.
  (*env_)["SEC_TOKEN_STRING"] = "changed";
  EXPECT_EQ(*token(), good);

  // A variable that is set but empty still selects the text source: the failure comes from reading
  // the token, not from initializing the source.
  select_with({{"SEC_TOKEN_STRING", ""}});
  EXPECT_EQ(message(token()), "failed to read JOR token: invalid JWT SVID token");
}

TEST_F(DefaultProviderTest, SelectionIsRetriedAfterAFailure) {
  // A failed selection leaves the cell empty, so the next call selects again and finds the
  // variable added below, without a reset.
  EXPECT_EQ(message(token()), "failed to initialize JOR source: no JOR token source found");
  const std::string good = jwt_expiring_in(std::chrono::seconds(3600));
  (*env_)["SEC_TOKEN_STRING"] = good;
  EXPECT_EQ(*token(), good);
}

TEST_F(DefaultProviderTest, FileSourceIsReadOnEveryCall) {
  const std::string good = jwt_expiring_in(std::chrono::seconds(3600));
  const std::string path = write_file("token", good + "\n");
  // The socket path does not exist, so selection moves on to the file. Its trailing newline is not
  // trimmed, which makes the token invalid until the file is rewritten; the same source then
  // returns the new content.
  select_with({{"JOR_AGENT_SOCKET_PATH", dir_ + "/missing.sock"}, {"SEC_TOKEN_PATH", path}});
  EXPECT_EQ(message(token()), "failed to read JOR token: invalid JWT SVID token");
  write_file("token", good);
  EXPECT_EQ(*token(), good);
}

// The token file is read by a job of the blocking pool, never on the calling
// task: a Java thread's call and a worker's task get it, and with the pool gone
// the read fails instead of running on the caller.
TEST_F(DefaultProviderTest, TokenFileIsReadOnTheBlockingPool) {
  const std::string good = jwt_expiring_in(std::chrono::seconds(3600));
  select_with({{"SEC_TOKEN_PATH", write_file("token", good)}});
  EXPECT_EQ(*runtime_.block_on(provider_.token()), good);
  auto from_worker = runtime_.spawn(provider_.token()).join_blocking();
  ASSERT_TRUE(from_worker);
  EXPECT_EQ(**from_worker, good);
  runtime_.shutdown();
  // This call runs on io_, which is separate from the runtime, so it can still finish and report
  // the lost job.
  EXPECT_EQ(message(token()),
            "failed to read JOR token: failed to read JOR token source: background task failed");
}

// Read on the pool, the file is still refused unless it is a regular file of
// at most 64 KiB.
TEST_F(DefaultProviderTest, TokenPathMustBeASmallRegularFile) {
  const std::string fifo = dir_ + "/fifo";
  // A plain blocking open of a FIFO waits for a writer, and there is none here, so opening the
  // path that way would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // That is 65537 bytes, one more than the limit of 65536.
  const std::string big = write_file("big", std::string(64 * 1024 + 1, 'a'));
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {fifo,
       "failed to read JOR token: failed to read JOR token source: the token path is not a "
       "regular file"},
      {dir_,
       "failed to read JOR token: failed to read JOR token source: the token path is not a "
       "regular file"},
      {big,
       "failed to read JOR token: failed to read JOR token source: the token file is larger "
       "than 65536 bytes"},
  };
  for (const auto& c : cases) {
    select_with({{"SEC_TOKEN_PATH", c.path}});
    EXPECT_EQ(message(token()), c.message) << c.path;
  }
}

TEST_F(DefaultProviderTest, AgentSocketWinsOverTheFile) {
  // An empty regular file is enough here, since the test checks only which source is chosen and
  // never asks it for a token.
  const std::string socket = write_file("agent.sock", "");
  const std::string file = write_file("token", jwt_expiring_in(std::chrono::seconds(60)));
  auto source = jor_inner::token_source_from_env(
      [&](std::string_view name) -> std::optional<std::string> {
        if (name == "JOR_AGENT_SOCKET_PATH") return socket;
        if (name == "SEC_TOKEN_PATH") return file;
        return std::nullopt;
      },
      dir_ + "/none");
  ASSERT_TRUE(source);
  EXPECT_TRUE(std::holds_alternative<jor_inner::TokenSource::Agent>((*source)->value()));
  // A dangling link counts as missing: the built-in socket path is tried next.
  const std::string dangling = dir_ + "/dangling";
  std::filesystem::create_symlink(dir_ + "/nowhere", dangling);
  auto fallback = jor_inner::token_source_from_env(
      [&](std::string_view name) -> std::optional<std::string> {
        if (name == "JOR_AGENT_SOCKET_PATH") return dangling;
        return std::nullopt;
      },
      socket);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(std::get<jor_inner::TokenSource::Agent>((*fallback)->value()).socket_path, socket);
}

}  // namespace
}  // namespace kiv_sdk::jor
