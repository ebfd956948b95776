// Helpers over the runtime's counting semaphore that bound prefetches, part
// uploads, part copies and per-entry rename tasks.
#pragma once

#include "platform/async/semaphore.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace kivnativeclient_core::common {

// Counts above Semaphore::max_permits() are clamped to it.
std::shared_ptr<platform::async::Semaphore> new_semaphore(std::size_t permits);

// One owned permit (it holds its own reference to the semaphore and gives the
// permit back when dropped); none when the semaphore is closed.
boost::asio::awaitable<std::optional<platform::async::OwnedPermit>> acquire_permit(
    std::shared_ptr<platform::async::Semaphore> semaphore);

enum class RaceBranch { First, Second };

struct RacedPermit {
  RaceBranch branch;
  // None when the semaphore of that branch is closed.
  std::optional<platform::async::OwnedPermit> permit;
};

// Asks both semaphores at once and answers with the first that finishes; the
// other request is withdrawn without taking a permit. Which branch is polled
// first is drawn at random on every call.
boost::asio::awaitable<RacedPermit> race_permits_select(
    std::shared_ptr<platform::async::Semaphore> first,
    std::shared_ptr<platform::async::Semaphore> second);

}  // namespace kivnativeclient_core::common
