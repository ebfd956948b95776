// Where this workload's identity token comes from, chosen once from the
// environment: a text (SEC_TOKEN_STRING), the local identity agent (a Unix
// socket) or a token file (SEC_TOKEN_PATH).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "jor_inner/jor.h"
#include "jor_inner/token_cache.h"
#include "platform/async/mutex.h"
#include "platform/async/runtime.h"

namespace jor_inner {

inline constexpr std::string_view kDefaultAgentSocket = "/run/jor-agent.sock";
inline constexpr std::size_t kMaxTokenFileSize = 64 * 1024;

// One environment variable as bytes (any bytes), none when unset.
using RawEnvReader = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> read_raw_env(std::string_view name);

class TokenSource {
 public:
  struct Text {
    std::string token;  // a secret
  };
  struct Agent {
    std::string socket_path;
    std::chrono::milliseconds limit{5000};  // one agent call, connect included
    std::unique_ptr<platform::async::AsyncMutex> mutex =
        std::make_unique<platform::async::AsyncMutex>();
    std::unique_ptr<CachedJorToken> cache = std::make_unique<CachedJorToken>();  // under `mutex`
  };
  struct File {
    std::string path;
  };

  explicit TokenSource(Text t) : value_(std::move(t)) {}
  explicit TokenSource(Agent a) : value_(std::move(a)) {}
  explicit TokenSource(File f) : value_(std::move(f)) {}

  const std::variant<Text, Agent, File>& value() const { return value_; }
  std::variant<Text, Agent, File>& value() { return value_; }

  // A token file is read on `runtime`'s blocking pool, so a slow disk never
  // stalls the calling task's worker (without a runtime, for a caller driven on
  // a plain io_context, it is read in place); a pool that cannot run the read
  // gives ReadTokenSource "background task failed".
  boost::asio::awaitable<JorResult<std::string>> token(platform::async::Runtime* runtime);

 private:
  std::variant<Text, Agent, File> value_;
};

// The first that applies: SEC_TOKEN_STRING (valid UTF-8, even empty), an
// existing JOR_AGENT_SOCKET_PATH, an existing "/run/jor-agent.sock", an
// existing SEC_TOKEN_PATH; else NoTokenSource.
JorResult<std::unique_ptr<TokenSource>> token_source_from_env(
    const RawEnvReader& env = read_raw_env, std::string_view default_socket = kDefaultAgentSocket);

// The whole token file, when it is (or links to) a regular file of at most
// 64 KiB in UTF-8; FIFOs and devices are refused without being read.
JorResult<std::string> read_token_file(const std::string& path);

}  // namespace jor_inner
