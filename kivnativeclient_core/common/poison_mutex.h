// A mutex that marks itself poisoned when a guard is released while an exception
// unwinds through it; every later lock then fails, so a table left half-changed
// is never used again.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>

namespace kivnativeclient_core::common {

struct LockPoisoned {};

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

   private:
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The guard, or LockPoisoned when an earlier holder unwound.
  std::expected<Guard, LockPoisoned> lock() {
    Guard guard(*this);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(LockPoisoned{});
    return guard;
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace kivnativeclient_core::common
