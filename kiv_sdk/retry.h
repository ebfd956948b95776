// When a failed attempt of an internal object-store operation is tried again,
// and how long the client waits before it does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "orv_kiv_sdk/error.h"

namespace kiv_sdk::internal {

// Not retried after a time-out answer or a failure while the request may have
// reached the server.
bool is_non_idempotent(std::string_view operation);
// Never retried: their bodies cannot be sent twice.
bool is_never_retried(std::string_view operation);
// Uploads: their bodies get CRC-64 accounting and the length check.
bool is_upload(std::string_view operation);

struct RetryDecision {
  bool retry = false;
  std::int64_t retry_after_secs = 0;  // from the answer of a 429 or 503
};

// `attempt` counts from 0; `limit` retries follow the first attempt.
RetryDecision should_retry(const KivError& error, std::uint64_t attempt, std::uint64_t limit,
                           std::string_view operation);

// An attempt that never reached a server sent nothing, so any operation may
// be tried again, on whatever address the next attempt is given.
RetryDecision should_retry_unsent(std::uint64_t attempt, std::uint64_t limit);

// 100 ms doubled per attempt, at most 10 s, lengthened to the server's
// Retry-After, which itself is capped at `cap` (the request time-out).
std::chrono::milliseconds retry_wait(std::uint64_t attempt, std::int64_t retry_after_secs,
                                     std::chrono::milliseconds cap);

}  // namespace kiv_sdk::internal
