// A shared value replaced whole while readers keep the copy they took. A
// mutex held only to copy the pointer: libstdc++ 12's atomic shared_ptr
// locks with a bit in the pointer that thread sanitizers cannot follow.
#pragma once

#include <memory>
#include <mutex>

namespace orv_pel_sdk {

template <class T>
class SharedCell {
 public:
  explicit SharedCell(std::shared_ptr<const T> value) : value_(std::move(value)) {}

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    // The old value is released outside the lock, with `value`.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace orv_pel_sdk
