// The identity-token provider that takes the token from the source chosen
// once per process from the environment (text, identity agent or file).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "jor_inner/token_source.h"
#include "kiv_sdk/jor.h"

namespace kiv_sdk::jor {

class DefaultJorTokenProvider final : public JorTokenProvider {
 public:
  std::string debug_text() const override { return "DefaultJorTokenProvider"; }
  boost::asio::awaitable<KivResult<std::string>> token() override;
};

// The process-wide source cell. Tests choose the selection's inputs (or reset
// the cell) so that each case needs no process of its own.
struct TokenSourceSelection {
  jor_inner::RawEnvReader env = jor_inner::read_raw_env;
  std::string default_socket{jor_inner::kDefaultAgentSocket};
};
void reset_token_source_for_testing(TokenSourceSelection selection);

}  // namespace kiv_sdk::jor
