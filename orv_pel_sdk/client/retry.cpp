/*
 * Computes the capped exponential wait for a retry count and renders an error as one log text.
 * Both functions depend on their arguments alone; error_detail calls itself to describe the error
 * behind exhausted retries.
 */
#include "orv_pel_sdk/client/retry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

namespace orv_pel_sdk::client {

std::chrono::nanoseconds retry_delay(std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                     std::uint32_t n) {
  if (base.count() <= 0) return std::min(std::chrono::nanoseconds(0), max);
  // Shifting a signed 64-bit 1 this far would leave its positive range.
  if (n >= 63) return max;
  const auto factor = std::int64_t{1} << n;
  // Dividing the limit finds an overflow before the multiplication could cause it: 100 ms at n =
  // 40 is 100,000,000 ns against a quotient of 8,388,607, so max is returned.
  if (base.count() > std::numeric_limits<std::int64_t>::max() / factor) return max;
  return std::min(std::chrono::nanoseconds(base.count() * factor), max);
}

std::string error_detail(const PelSdkError& error) {
  if (const auto* http = error.get<PelSdkError::Http>()) {
    const HttpFailure& f = http->failure;
    std::vector<std::string> chain{f.text};
    for (std::size_t i = 0; i < f.causes.size(); ++i) {
      chain.push_back(f.causes[i]);
      if (i + 1 == 7) {
        chain.emplace_back("...");
        break;
      }
    }
    const std::string status = f.status ? fmt::format("Some({})", *f.status) : "None";
    return fmt::format(
        "{}; http={{timeout:{}, connect:{}, request:{}, body:{}, status:{}}}; source_chain={}",
        error.to_string(), f.timeout, f.connect, f.request, f.body, status, fmt::join(chain, " <- "));
  }
  if (const auto* max = error.get<PelSdkError::MaxRetriesExceeded>()) {
    return fmt::format("{}; source={}", error.to_string(),
                       max->source ? error_detail(*max->source) : std::string());
  }
  return error.to_string();
}

}  // namespace orv_pel_sdk::client
