// A shared value replaced whole while readers keep the copy they took.
// A mutex held only to copy the pointer stands in for std::atomic<std::shared_ptr>:
// libstdc++ 12 locks that with a bit inside the pointer, which thread checkers
// cannot follow, so every swap would be reported as a race.
#pragma once

#include <memory>
#include <mutex>

namespace platform::sync {

template <class T>
class SharedCell {
 public:
  SharedCell() = default;
  explicit SharedCell(std::shared_ptr<T> value) : value_(std::move(value)) {}

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    // The old value is released with `value`, outside the lock.
  }
  // Installs `value` and returns the one it replaced.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    return value;
  }
  // Replaces the value only when it is `expected` (by identity).
  bool compare_exchange(const std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::lock_guard lock(mutex_);
    if (value_ != expected) return false;
    value_.swap(desired);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace platform::sync
