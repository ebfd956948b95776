#include "platform/async/detail/blocking_queue.h"

#include <thread>
#include <utility>

namespace platform::async::detail {

namespace {
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}
}  // namespace

bool spin_until(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  // The clock is read once every few rounds: it costs more than a round.
  constexpr int kRoundsPerClockRead = 16;
  const auto until = Clock::now() + limit;
  for (;;) {
    for (int i = 0; i < kRoundsPerClockRead; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (Clock::now() >= until) return done();
  }
}

BlockingQueue::BlockingQueue(std::function<void()> wake, std::chrono::nanoseconds look_for)
    : wake_(std::move(wake)), look_for_(look_for) {}

bool BlockingQueue::push(Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed()) return false;
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // The thread looking takes one job; any more need a sleeper of their own.
    wake = !looking_ || jobs_.size() > 1;
  }
  if (wake) wake_();
  return true;
}

std::optional<BlockingQueue::Job> BlockingQueue::pop_locked() {
  // A closed pool starts nothing more: what is queued is ended by the teardown.
  if (jobs_.empty() || closed()) return std::nullopt;
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  queued_.store(jobs_.size(), std::memory_order_release);
  return job;
}

std::optional<BlockingQueue::Job> BlockingQueue::try_pop() {
  std::lock_guard lock(mutex_);
  return pop_locked();
}

std::optional<BlockingQueue::Job> BlockingQueue::wait_briefly() {
  {
    std::lock_guard lock(mutex_);
    if (auto job = pop_locked()) return job;
    if (looking_ || closed() || look_for_.count() <= 0) return std::nullopt;
    looking_ = true;
  }
  spin_until(
      [this] { return queued_.load(std::memory_order_acquire) > 0 || closed(); }, look_for_);
  // A job pushed from here on sees nobody looking and wakes a sleeper.
  std::lock_guard lock(mutex_);
  looking_ = false;
  return pop_locked();
}

void BlockingQueue::close() {
  std::lock_guard lock(mutex_);
  closed_.store(true, std::memory_order_release);
}

std::deque<BlockingQueue::Job> BlockingQueue::take_all() {
  std::lock_guard lock(mutex_);
  queued_.store(0, std::memory_order_release);
  return std::exchange(jobs_, {});
}

}  // namespace platform::async::detail
