// The identity-token provider that takes the token from the source chosen
// once per process from the environment (text, identity agent or file).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "jor_inner/token_source.h"
#include "kiv_sdk/jor.h"
#include "platform/async/runtime.h"

namespace kiv_sdk::jor {

// A token file is read on `runtime`'s blocking pool (the runtime outlives the
// provider; without one, for a client driven on a plain io_context, in place).
class DefaultJorTokenProvider final : public JorTokenProvider {
 public:
  explicit DefaultJorTokenProvider(platform::async::Runtime* runtime) : runtime_(runtime) {}
  std::string debug_text() const override { return "DefaultJorTokenProvider"; }
  boost::asio::awaitable<KivResult<std::string>> token() override;

 private:
  platform::async::Runtime* runtime_;
};

// The process-wide source cell. Tests choose the selection's inputs (or reset
// the cell) so that each case needs no process of its own.
struct TokenSourceSelection {
  jor_inner::RawEnvReader env = jor_inner::read_raw_env;
  std::string default_socket{jor_inner::kDefaultAgentSocket};
};
void reset_token_source_for_testing(TokenSourceSelection selection);

}  // namespace kiv_sdk::jor
