#include "platform/async/detail/permit_queue.h"

#include <algorithm>

namespace platform::async::detail {

PermitQueue::PermitQueue(std::size_t permits) : permits_(std::min(permits, max_permits)) {}

// Waiters still queued (their lock or semaphore is going away) are resumed as
// closed on their own executors rather than destroyed here, on a thread that
// may not be theirs.
PermitQueue::~PermitQueue() { close(); }

asio::awaitable<AcquireResult> PermitQueue::acquire(std::size_t n) {
  const bool cancelled = co_await is_cancelled_now();
  if (cancelled) co_return AcquireResult::cancelled;
  auto node = std::make_shared<WaitNode>();
  node->amount = n;
  co_await wait(*this, node);
  switch (node->state) {
    case WaitState::granted:
      // What the permits came from is gone (a lock destroyed while its grant was
      // on the way): there is nothing left to hold.
      if (node->source.expired()) co_return AcquireResult::closed;
      co_return AcquireResult::acquired;
    case WaitState::closed:
      co_return AcquireResult::closed;
    default:
      co_return AcquireResult::cancelled;
  }
}

asio::awaitable<AcquireResult> PermitQueue::acquire_while_open(std::shared_ptr<PermitQueue> queue,
                                                               std::size_t n) {
  const auto result = co_await queue->acquire(n);
  if (result == AcquireResult::acquired && queue->is_closed()) co_return AcquireResult::closed;
  co_return result;
}

bool PermitQueue::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (closed_ || !waiters_.empty() || permits_ < n) return false;
  permits_ -= n;
  return true;
}

void PermitQueue::release(std::size_t n) {
  std::lock_guard lock(mutex_);
  permits_ = std::min(permits_ + n, max_permits);
  grant_locked();
}

void PermitQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& node : waiters_) {
    node->state = WaitState::closed;
    resume(node);
  }
  waiters_.clear();
}

bool PermitQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t PermitQueue::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

bool PermitQueue::enqueue_or_complete(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    node->state = WaitState::closed;
    return true;
  }
  if (waiters_.empty() && permits_ >= node->amount) {
    permits_ -= node->amount;
    node->state = WaitState::granted;
    return true;
  }
  waiters_.push_back(node);
  return false;
}

void PermitQueue::cancel(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(mutex_);
  if (node->state == WaitState::waiting) {
    std::erase(waiters_, node);
    node->state = WaitState::cancelled;
    resume(node);
    // The head may have been what held back the ones behind it.
    grant_locked();
  } else if (node->state == WaitState::granted) {
    // Granted while its cancellation was on the way: the permits go back.
    node->state = WaitState::cancelled;
    permits_ = std::min(permits_ + node->amount, max_permits);
    grant_locked();
  }
}

// First come first served: stops at the first waiter that does not fit, which is
// what holds readers back behind a waiting writer.
void PermitQueue::grant_locked() {
  while (!waiters_.empty() && permits_ >= waiters_.front()->amount) {
    auto node = std::move(waiters_.front());
    waiters_.pop_front();
    permits_ -= node->amount;
    node->state = WaitState::granted;
    resume(node);
  }
}

}  // namespace platform::async::detail
