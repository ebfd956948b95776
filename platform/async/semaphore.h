// Semaphore: an asynchronous counting semaphore with owned RAII permits, FIFO
// fairness, close, and cancellation-safe acquisition.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/async/detail/permit_queue.h"

namespace platform::async {

class Semaphore;

// Permits taken from a Semaphore; keeps the semaphore alive and gives its permits
// back when destroyed. Movable; a moved-from permit holds nothing.
class OwnedPermit {
 public:
  OwnedPermit() = default;
  OwnedPermit(OwnedPermit&& other) noexcept;
  OwnedPermit& operator=(OwnedPermit&& other) noexcept;
  OwnedPermit(const OwnedPermit&) = delete;
  OwnedPermit& operator=(const OwnedPermit&) = delete;
  ~OwnedPermit();

  std::size_t count() const { return count_; }
  // Keeps the permits taken for good (they are not given back).
  void forget();
  // Gives the permits back now.
  void release();

 private:
  friend class Semaphore;
  OwnedPermit(std::shared_ptr<Semaphore> semaphore, std::size_t count);
  std::shared_ptr<Semaphore> semaphore_;
  std::size_t count_ = 0;
};
using Permit = OwnedPermit;

// Always held through std::shared_ptr (create with make_semaphore or
// std::make_shared). Waiters are served first come first served: a large request
// at the head holds back smaller ones behind it. Thread-safe; waiters resume on
// their own executor.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // One permit, or nullopt when the semaphore is (or gets) closed. Cancelling the
  // wait (for example as the loser of `a || b`) takes no permit.
  boost::asio::awaitable<std::optional<OwnedPermit>> acquire();
  // n permits at once (n must not exceed max_permits()); nullopt when closed.
  boost::asio::awaitable<std::optional<OwnedPermit>> acquire_many(std::size_t n);
  // Same as acquire(), taking the shared reference explicitly.
  static boost::asio::awaitable<std::optional<OwnedPermit>> acquire_owned(
      std::shared_ptr<Semaphore> semaphore);

  // Never waits; nullopt when closed, when not enough permits are free or when
  // others are already waiting.
  std::optional<OwnedPermit> try_acquire();
  std::optional<OwnedPermit> try_acquire_many(std::size_t n);

  void add_permits(std::size_t n);
  // Every pending and later acquisition answers nullopt; permits already out are
  // unaffected (giving them back is harmless).
  void close();
  bool is_closed() const;
  std::size_t available_permits() const;

  static constexpr std::size_t max_permits() { return detail::PermitQueue::max_permits; }

 private:
  friend class OwnedPermit;
  std::shared_ptr<detail::PermitQueue> queue_;
};

inline std::shared_ptr<Semaphore> make_semaphore(std::size_t permits) {
  return std::make_shared<Semaphore>(permits);
}

}  // namespace platform::async
