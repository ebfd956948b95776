/*
 * Holds a range's length and the bytes still due behind a mutex, and lets coroutines wait until
 * the length is published. Every awaiting method goes through wait_then, which applies its delta
 * once, at the moment the value exists; a delta of 0 makes it a plain read.
 */
#include "kivnativeclient_core/read_stream/fetch_control.h"

namespace kivnativeclient_core::read_stream {

FetchControl::FetchControl(std::optional<std::int64_t> length) {
  if (length) value_ = ControlValue{*length, *length};
}

void FetchControl::set_once(std::int64_t length) {
  {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = ControlValue{length, length};
  }
  changed_.notify_waiters();
}

std::optional<ControlValue> FetchControl::apply(std::int64_t delta) {
  std::lock_guard lock(mutex_);
  if (!value_) return std::nullopt;
  value_->remaining += delta;
  return value_;
}

boost::asio::awaitable<ControlValue> FetchControl::wait_then(std::int64_t delta) {
  // The length is known for all but the first moments of a fetch, and the
  // reader counts down every chunk: only a wait registers.
  if (auto value = apply(delta)) co_return *value;
  for (;;) {
    // Registering before the second look closes the gap in which set_once could publish and notify
    // between a failed check and the wait, leaving this coroutine asleep.
    auto registration = changed_.registration();
    if (auto value = apply(delta)) co_return *value;
    co_await registration.wait();
  }
}

boost::asio::awaitable<void> FetchControl::consume(std::int64_t delta) {
  co_await wait_then(delta);
}

boost::asio::awaitable<ControlValue> FetchControl::wait() { return wait_then(0); }

boost::asio::awaitable<std::int64_t> FetchControl::wait_length() {
  const ControlValue value = co_await wait_then(0);
  co_return value.length;
}

std::optional<ControlValue> FetchControl::peek() const {
  std::lock_guard lock(mutex_);
  return value_;
}

}  // namespace kivnativeclient_core::read_stream
