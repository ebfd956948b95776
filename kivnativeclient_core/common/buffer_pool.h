// BufferPool: reusable in-memory part buffers under the client's buffer quota.
// Copies of a pool share its buffers and its quota; every buffer handed out is
// charged to the quota until it is given back or dropped.
#pragma once

#include "kivnativeclient_core/quota_limiter.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace kivnativeclient_core {

// Leaves bytes that a buffer grows by unset: every byte appended to a part
// buffer is written at once, so zeroing it first would only cost a pass.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// A part buffer's bytes: `resize` makes room that the caller then fills.
using PartBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// A part buffer from a BufferPool together with the quota it is charged for.
// Dropping it frees the storage and gives the charge back; BufferPool::release
// gives the charge back and keeps the storage for reuse.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PartBytes data, QuotaPermit charge)
      : data_(std::move(data)), charge_(std::move(charge)) {}
  PooledBuffer(PooledBuffer&&) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&&) noexcept = default;

  PartBytes& data() { return data_; }
  const PartBytes& data() const { return data_; }
  std::size_t size() const { return data_.size(); }
  std::size_t capacity() const { return data_.capacity(); }
  // Bytes of quota held for this buffer (0 for one taken without quota).
  std::uint64_t charged() const { return charge_.amount(); }
  const QuotaPermit& charge() const { return charge_; }
  // Hands the charge to whoever keeps the buffer's bytes elsewhere (a staged
  // file); the buffer is charged nothing afterwards.
  QuotaPermit take_charge() { return std::move(charge_); }

 private:
  friend class BufferPool;

  PartBytes data_;
  QuotaPermit charge_;
};

class BufferPool {
 public:
  static constexpr std::int64_t kDefaultBufferSize = 4 * 1024 * 1024;
  static constexpr std::int64_t kDefaultCount = 5;

  enum class Storage { ReserveNow, OnDemand };

  // A buffer size below 1 becomes 4 MiB; the pool keeps total / size buffers,
  // 5 when that is below 1, and reserves their storage now or only as buffers
  // are first taken.
  BufferPool(std::int64_t buffer_size, std::int64_t total, std::shared_ptr<QuotaLimiter> quota,
             Storage storage = Storage::ReserveNow);

  // Waits for `size` bytes of quota (cancel as in QuotaLimiter::acquire); none
  // when the wait was aborted or a buffer cannot fit in the quota at all.
  boost::asio::awaitable<std::optional<PooledBuffer>> allocate(
      std::optional<QuotaCancel> cancel = std::nullopt) const;
  // A buffer if it fits under half the quota now; never waits.
  std::optional<PooledBuffer> try_allocate() const;
  // A pooled (or new) empty buffer of capacity `size`, charged nothing.
  PooledBuffer take() const;

  // Gives the buffer's charge back to the quota (waking acquirers), then keeps
  // its storage when it has capacity `size` and the pool has room. Never waits,
  // so it serves tasks and blocking threads alike.
  void release(PooledBuffer buffer) const;
  void release_blocking(PooledBuffer buffer) const { release(std::move(buffer)); }

  // Charges read chunks to the pool's quota without handing out a buffer.
  boost::asio::awaitable<AcquireOutcome> acquire_quota(std::uint64_t amount, BypassFlag flag,
                                                       std::optional<QuotaCancel> cancel) const;
  void release_quota(std::uint64_t amount) const;

  const std::shared_ptr<QuotaLimiter>& quota() const { return quota_; }
  std::int64_t buffer_size() const { return size_; }
  std::int64_t count() const { return count_; }
  // Idle buffers currently kept.
  std::size_t pooled() const;

 private:
  struct Slots {
    std::mutex mutex;
    std::vector<PartBytes> idle;
  };

  std::shared_ptr<Slots> slots_;
  std::shared_ptr<QuotaLimiter> quota_;
  std::int64_t count_;
  std::int64_t size_;
};

}  // namespace kivnativeclient_core
