// The answer of the exchange of an identity token for an access-key pair.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/error.h"

namespace kiv_sdk {

struct ExchangedCredentials {
  std::string access_key;  // required
  std::string secret_key;  // required

  // Blank keys are accepted here; the exchange rejects them afterwards.
  static platform::json::Result<ExchangedCredentials> from_json(std::string_view body);
  bool operator==(const ExchangedCredentials&) const = default;
};

}  // namespace kiv_sdk
