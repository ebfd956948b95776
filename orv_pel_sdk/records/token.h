// The answer of the file-space token endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/error.h"

namespace orv_pel_sdk {

struct TokenResponse {
  std::string access_token;   // required
  std::string refresh_token;  // required
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> token_type;

  static platform::json::Result<TokenResponse> from_json(std::string_view body);
  bool operator==(const TokenResponse&) const = default;
};

}  // namespace orv_pel_sdk
