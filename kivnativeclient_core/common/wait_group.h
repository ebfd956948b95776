// WaitGroup: counts outstanding tasks so that one task can wait until all of
// them have finished.
#pragma once

#include "orv_kiv_sdk/error.h"
#include "platform/async/notify.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace kivnativeclient_core {

// Always shared: create() gives the handle that the tasks and the waiter hold.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  static std::shared_ptr<WaitGroup> create() { return std::make_shared<WaitGroup>(); }

  // Called just before starting each task.
  void add(std::int64_t n) { count_.fetch_add(n, std::memory_order_acq_rel); }
  // Counts one task down, waking every waiter when the count reaches 0. Counting
  // below 0 is a programming error: it is logged, the count is left unchanged
  // and the error is returned so that the calling task can end with it.
  KivResult<void> done();
  // Returns once the count is 0 (at once when it already is), or when the
  // awaiting operation is cancelled.
  boost::asio::awaitable<void> wait();

  std::int64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::int64_t> count_{0};
  platform::async::Notify notify_;
};

}  // namespace kivnativeclient_core
