// The retry decision of the public-cloud request loop, its back-off and the
// test that marks a slow transfer for the latency log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "orv_kiv_sdk/error.h"

namespace orv_kiv_sdk::internal {

struct RetryDecision {
  bool retry = false;
  // The server's requested wait ("Retry-After") in seconds; 0 when none.
  std::int64_t wait_seconds = 0;

  bool operator==(const RetryDecision&) const = default;
};

// Append and modify operations are named by their body form ("...FromBuffer",
// "...FromFile"); every form counts as the operation it sends.
bool is_non_idempotent(std::string_view operation);
bool is_stream_body(std::string_view operation);

RetryDecision should_retry(const KivError& error, std::int64_t attempt, std::int64_t limit,
                           std::string_view operation,
                           const std::unordered_set<std::string>& retryable_409_ecs);

// An optional "+" or "-" and one or more ASCII digits that fit 64 bits.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);
// parse_signed_decimal, with 0 for anything it refuses.
std::int64_t parse_retry_after(std::string_view text);

// The wait after failed attempt `attempt`: 100 ms doubled per attempt (10 s
// from the eighth on), or the server's wait when that is longer. A server's
// wait is cut to `cap` (the request time-out) when the cap is above 0.
std::chrono::milliseconds retry_wait(std::int64_t attempt, std::int64_t server_wait_seconds,
                                     std::chrono::milliseconds cap);

bool is_high_latency(std::int64_t threshold_kib, std::uint64_t cost_ms,
                     std::int64_t transferred_bytes, std::string_view operation);

}  // namespace orv_kiv_sdk::internal
