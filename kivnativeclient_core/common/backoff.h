// The retry back-off of the write path: 100 ms doubling per attempt, at most 10 s.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace kivnativeclient_core::common {

// min(100 × 2^attempt, 10 000) milliseconds.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt);

// Sleeps backoff_delay(attempt); returns early when the operation is cancelled.
boost::asio::awaitable<void> backoff_sleep(std::uint32_t attempt);

}  // namespace kivnativeclient_core::common
