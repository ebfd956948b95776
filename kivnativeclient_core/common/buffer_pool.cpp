#include "kivnativeclient_core/common/buffer_pool.h"

#include <sys/mman.h>

#include <cstdint>

namespace kivnativeclient_core {

namespace {

constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;

// Asks the kernel to back the whole 2 MiB pages inside a new buffer's storage
// with huge pages: a part buffer is written from end to end as soon as it is
// taken, and one fault per 2 MiB costs far less than 512 faults of 4 KiB. A
// kernel that has huge pages switched off ignores the advice, and a failure
// only leaves the default.
void advise_huge_pages(PartBytes& data) {
  const auto start = reinterpret_cast<std::uintptr_t>(data.data());
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + data.capacity()) & ~(kHugePage - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

BufferPool::BufferPool(std::int64_t buffer_size, std::int64_t total,
                       std::shared_ptr<QuotaLimiter> quota, Storage storage)
    : slots_(std::make_shared<Slots>()),
      quota_(std::move(quota)),
      count_(0),
      size_(buffer_size > 0 ? buffer_size : kDefaultBufferSize) {
  const std::int64_t fits = total / size_;
  count_ = fits > 0 ? fits : kDefaultCount;
  if (storage == Storage::OnDemand) return;
  slots_->idle.reserve(static_cast<std::size_t>(count_));
  // Reserved, not filled: a buffer is handed out empty, and pages nobody has
  // written cost nothing, so a new client does not zero 20 MiB it may never use.
  for (std::int64_t i = 0; i < count_; ++i) {
    auto& data = slots_->idle.emplace_back();
    data.reserve(static_cast<std::size_t>(size_));
    advise_huge_pages(data);
  }
}

boost::asio::awaitable<std::optional<PooledBuffer>> BufferPool::allocate(
    std::optional<QuotaCancel> cancel) const {
  // Copies keep the pool alive while the quota wait is suspended.
  const BufferPool self = *this;
  const auto amount = static_cast<std::uint64_t>(self.size_);
  if (!co_await self.quota_->acquire(amount, std::move(cancel))) co_return std::nullopt;
  PooledBuffer buffer = self.take();
  buffer.charge_ = QuotaPermit(self.quota_, amount);
  co_return buffer;
}

std::optional<PooledBuffer> BufferPool::try_allocate() const {
  const auto amount = static_cast<std::uint64_t>(size_);
  if (!quota_->try_acquire(amount, std::make_shared<std::atomic<bool>>(false))) {
    return std::nullopt;
  }
  PooledBuffer buffer = take();
  buffer.charge_ = QuotaPermit(quota_, amount);
  return buffer;
}

PooledBuffer BufferPool::take() const {
  PartBytes data;
  {
    std::lock_guard lock(slots_->mutex);
    if (!slots_->idle.empty()) {
      data = std::move(slots_->idle.back());
      slots_->idle.pop_back();
    }
  }
  if (data.capacity() == 0) {
    data.reserve(static_cast<std::size_t>(size_));
    advise_huge_pages(data);
  } else {
    data.clear();
  }
  return PooledBuffer(std::move(data), QuotaPermit());
}

void BufferPool::release(PooledBuffer buffer) const {
  // The charge goes back first so that waiting acquirers wake even when the
  // storage is freed below.
  buffer.charge_.reset();
  if (buffer.data_.capacity() != static_cast<std::size_t>(size_)) return;
  std::lock_guard lock(slots_->mutex);
  if (slots_->idle.size() < static_cast<std::size_t>(count_)) {
    slots_->idle.push_back(std::move(buffer.data_));
  }
}

boost::asio::awaitable<AcquireOutcome> BufferPool::acquire_quota(
    std::uint64_t amount, BypassFlag flag, std::optional<QuotaCancel> cancel) const {
  const std::shared_ptr<QuotaLimiter> quota = quota_;
  co_return co_await quota->acquire_with_flag(amount, std::move(flag), std::move(cancel));
}

void BufferPool::release_quota(std::uint64_t amount) const { quota_->release(amount); }

std::size_t BufferPool::pooled() const {
  std::lock_guard lock(slots_->mutex);
  return slots_->idle.size();
}

}  // namespace kivnativeclient_core
