#include "kiv_sdk/default_jor.h"

#include <mutex>

#include <fmt/format.h>

namespace kiv_sdk::jor {
namespace {

// Filled once by the first successful selection and then kept; the mutex lets
// one caller select at a time (selection reads the environment and stats a
// few paths, it never waits on the network).
struct SourceCell {
  std::mutex mutex;
  std::shared_ptr<jor_inner::TokenSource> source;
  TokenSourceSelection selection;
};

SourceCell& cell() {
  static SourceCell c;
  return c;
}

KivResult<std::shared_ptr<jor_inner::TokenSource>> chosen_source() {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  if (c.source) return c.source;
  auto selected = jor_inner::token_source_from_env(c.selection.env, c.selection.default_socket);
  if (!selected) {
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("{}: {}", "failed to initialize JOR source", selected.error().to_string())));
  }
  c.source = std::move(*selected);
  return c.source;
}

}  // namespace

void reset_token_source_for_testing(TokenSourceSelection selection) {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  c.source.reset();
  c.selection = std::move(selection);
}

boost::asio::awaitable<KivResult<std::string>> DefaultJorTokenProvider::token() {
  auto source = chosen_source();
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto token = co_await (*source)->token(runtime_);
  if (!token) {
    co_return std::unexpected(KivError::client_error_from_string(
        fmt::format("{}: {}", "failed to read JOR token", token.error().to_string())));
  }
  co_return check_token_not_empty(std::move(*token));
}

}  // namespace kiv_sdk::jor
