// The back-off between attempts of a file-space request and the log text of
// a failed attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "orv_pel_sdk/error.h"

namespace orv_pel_sdk::client {

// min(base * 2^n, max) without overflow: whatever cannot be represented is
// longer than the cap.
std::chrono::nanoseconds retry_delay(std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                     std::uint32_t n);

// The display text; for transport errors also the kind flags and the cause
// chain (at most seven causes, then "...").
std::string error_detail(const PelSdkError& error);

}  // namespace orv_pel_sdk::client
