// AsyncRwLock: an asynchronous reader-writer lock; a waiting writer holds back
// readers that arrive after it, so writers are never starved.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/async/detail/permit_queue.h"

namespace platform::async {

class AsyncRwLock;

// Shared access until destroyed. Movable.
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept;
  ReadGuard& operator=(ReadGuard&& other) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard();
  void unlock();

 private:
  friend class AsyncRwLock;
  explicit ReadGuard(std::shared_ptr<detail::PermitQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::PermitQueue> queue_;
};

// Exclusive access until destroyed. Movable.
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept;
  WriteGuard& operator=(WriteGuard&& other) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard();
  void unlock();

 private:
  friend class AsyncRwLock;
  explicit WriteGuard(std::shared_ptr<detail::PermitQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::PermitQueue> queue_;
};

// Requests are served in arrival order: readers share the lock until a writer is
// at the head of the queue. Operations still pending when the lock is destroyed
// answer nullopt, also one created before and started after; a guard left over
// then unlocks nothing. A cancelled acquisition leaves the lock as it was.
class AsyncRwLock {
 public:
  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  // nullopt when the operation was cancelled (or the lock destroyed).
  boost::asio::awaitable<std::optional<ReadGuard>> read();
  boost::asio::awaitable<std::optional<WriteGuard>> write();
  // Never wait; fail while a writer holds the lock or any request waits.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  friend class WriteGuard;
  template <class Guard>
  static boost::asio::awaitable<std::optional<Guard>> acquire(
      std::shared_ptr<detail::PermitQueue> queue, std::size_t permits);
  static constexpr std::size_t max_readers = std::size_t{1} << 30;
  std::shared_ptr<detail::PermitQueue> queue_;
};

}  // namespace platform::async
