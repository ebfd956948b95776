// The queue of the runtime's blocking pool. Waking a sleeping thread costs far
// more than a short file call (tens of microseconds of CPU on each side on a
// virtual machine), so a thread that runs out of jobs keeps looking for a new
// one for a short while before it sleeps, and a job handed over while it looks
// wakes nobody. One thread looks at a time; the others sleep in the pool's
// io_context, which `wake` reaches (a post the sleeping thread returns from).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace platform::async::detail {

// Polls `done` until it answers true or `limit` has passed; what it answered last.
bool spin_until(const std::function<bool()>& done, std::chrono::nanoseconds limit);

class BlockingQueue {
 public:
  using Job = std::move_only_function<void()>;

  // `wake` makes one sleeping pool thread return to the queue (it must never
  // run a job inline); `look_for` bounds how long an idle thread keeps looking.
  BlockingQueue(std::function<void()> wake, std::chrono::nanoseconds look_for);
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Queues `job`; false once closed (the job is dropped unrun).
  bool push(Job job);
  // The oldest job, if any.
  std::optional<Job> try_pop();
  // The oldest job, looking for one up to the set time when no other thread is
  // looking already; nothing when none came (the caller then sleeps).
  std::optional<Job> wait_briefly();

  // Refuses later jobs and ends the looking; the queued jobs stay for take_all().
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // The jobs never run, for the teardown to destroy.
  std::deque<Job> take_all();

 private:
  std::optional<Job> pop_locked();

  const std::function<void()> wake_;
  const std::chrono::nanoseconds look_for_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool looking_ = false;             // a thread is in wait_briefly(); guarded by mutex_
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), read without the lock while looking
  std::atomic<bool> closed_{false};
};

}  // namespace platform::async::detail
