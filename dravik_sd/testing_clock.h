// Test helper: a monotonic clock that moves only when the test says so.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "dravik_sd/consul/lookup.h"

namespace dravik_sd::testing {

class ManualClock {
 public:
  consul::NowFn fn() const {
    return [offset = offset_] {
      return start() + std::chrono::nanoseconds(offset->load());
    };
  }
  void advance(std::chrono::nanoseconds by) { offset_->fetch_add(by.count()); }

 private:
  static consul::MonotonicClock::time_point start() {
    static const auto t = consul::MonotonicClock::now();
    return t;
  }
  std::shared_ptr<std::atomic<std::int64_t>> offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace dravik_sd::testing
