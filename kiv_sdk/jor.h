// Identity-token providers of the internal SDK: the interface the request path
// asks for a token, the fixed-token provider, and the blank-token check every
// provider applies last. The environment-driven provider is in default_jor.h.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"

namespace kiv_sdk::jor {

class JorTokenProvider {
 public:
  virtual ~JorTokenProvider() = default;
  // Never holds the token itself.
  virtual std::string debug_text() const = 0;
  // Safe to call from many tasks at once.
  virtual boost::asio::awaitable<KivResult<std::string>> token() = 0;
};

class StaticJorTokenProvider final : public JorTokenProvider {
 public:
  explicit StaticJorTokenProvider(std::string token) : token_(std::move(token)) {}
  std::string debug_text() const override { return R"(StaticJorTokenProvider { token: "***" })"; }
  boost::asio::awaitable<KivResult<std::string>> token() override;

 private:
  std::string token_;
};

// "JOR token is empty" when only white space remains; else the text untrimmed.
KivResult<std::string> check_token_not_empty(std::string token);

}  // namespace kiv_sdk::jor
