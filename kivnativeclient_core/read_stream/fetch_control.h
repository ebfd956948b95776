// FetchControl: where a fetcher's task publishes the length of its range (once;
// -1 for a failed or abandoned fetch) and the reader counts down the bytes it has
// received, so it knows when a range is complete and where it ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/notify.h"

namespace kivnativeclient_core::read_stream {

struct ControlValue {
  std::int64_t remaining = 0;
  std::int64_t length = 0;
};

class FetchControl {
 public:
  // Known from the start when `length` is given.
  explicit FetchControl(std::optional<std::int64_t> length = std::nullopt);

  // The first length published wins; every call wakes the waiters.
  void set_once(std::int64_t length);
  // remaining += delta, once the length is known.
  boost::asio::awaitable<void> consume(std::int64_t delta);
  boost::asio::awaitable<ControlValue> wait();
  boost::asio::awaitable<std::int64_t> wait_length();
  // The value if already known (never waits).
  std::optional<ControlValue> peek() const;

 private:
  boost::asio::awaitable<ControlValue> wait_then(std::int64_t delta);
  // remaining += delta and the value when the length is known; none (and no
  // change) before.
  std::optional<ControlValue> apply(std::int64_t delta);

  mutable std::mutex mutex_;
  std::optional<ControlValue> value_;
  platform::async::Notify changed_;
};

}  // namespace kivnativeclient_core::read_stream
