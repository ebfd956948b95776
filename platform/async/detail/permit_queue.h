// The FIFO permit counter behind Semaphore, AsyncMutex and AsyncRwLock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/async/detail/wait_node.h"

namespace platform::async::detail {

enum class AcquireResult { acquired, closed, cancelled };

class PermitQueue final : public WaitSource {
 public:
  static constexpr std::size_t max_permits = std::size_t{1} << 40;

  explicit PermitQueue(std::size_t permits);
  ~PermitQueue() override;

  // Waits for n permits in FIFO order. Cancelled: nothing taken. Closed also when
  // the queue was destroyed before the waiter resumed.
  asio::awaitable<AcquireResult> acquire(std::size_t n);
  // As acquire, for a lock whose owner closes the queue when it is destroyed:
  // the operation holds the queue from its creation, so it may start or resume
  // after the owner is gone, and a grant that finds the queue closed holds
  // nothing and answers closed.
  static asio::awaitable<AcquireResult> acquire_while_open(std::shared_ptr<PermitQueue> queue,
                                                           std::size_t n);
  // Succeeds only when nobody waits and n permits are free.
  bool try_acquire(std::size_t n);
  void release(std::size_t n);
  void close();
  bool is_closed() const;
  std::size_t available() const;

  bool enqueue_or_complete(const std::shared_ptr<WaitNode>& node) override;
  void cancel(const std::shared_ptr<WaitNode>& node) override;

 private:
  void grant_locked();

  mutable std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  std::deque<std::shared_ptr<WaitNode>> waiters_;
};

}  // namespace platform::async::detail
