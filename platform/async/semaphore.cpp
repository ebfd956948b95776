/*
 * Wraps permits taken from a shared PermitQueue in move-only objects that give them back on
 * destruction. The queue does the counting, waiting and closing; an OwnedPermit is built here only
 * after the queue has granted its count. Each permit holds a shared reference to the semaphore, so
 * the queue it releases into still exists.
 */
#include "platform/async/semaphore.h"

namespace platform::async {

OwnedPermit::OwnedPermit(std::shared_ptr<Semaphore> semaphore, std::size_t count)
    : semaphore_(std::move(semaphore)), count_(count) {}

OwnedPermit::OwnedPermit(OwnedPermit&& other) noexcept
    : semaphore_(std::move(other.semaphore_)), count_(std::exchange(other.count_, 0)) {}

OwnedPermit& OwnedPermit::operator=(OwnedPermit&& other) noexcept {
  if (this != &other) {
    // Gives back what this object already holds before overwriting it: holding 2 and assigned a
    // permit of 1, it returns 2 and ends with 1.
    release();
    semaphore_ = std::move(other.semaphore_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

OwnedPermit::~OwnedPermit() { release(); }

void OwnedPermit::forget() {
  // With no semaphore left, the destructor's release() returns nothing.
  semaphore_.reset();
  count_ = 0;
}

void OwnedPermit::release() {
  if (semaphore_ && count_ > 0) semaphore_->queue_->release(count_);
  semaphore_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits)
    : queue_(std::make_shared<detail::PermitQueue>(permits)) {}

boost::asio::awaitable<std::optional<OwnedPermit>> Semaphore::acquire() {
  // Not a coroutine, so the reference is taken at the call, not at the first await.
  return acquire_owned(shared_from_this());
}

boost::asio::awaitable<std::optional<OwnedPermit>> Semaphore::acquire_owned(
    std::shared_ptr<Semaphore> semaphore) {
  const auto result = co_await semaphore->queue_->acquire(1);
  if (result != detail::AcquireResult::acquired) co_return std::nullopt;
  co_return OwnedPermit(std::move(semaphore), 1);
}

boost::asio::awaitable<std::optional<OwnedPermit>> Semaphore::acquire_many(std::size_t n) {
  auto self = shared_from_this();
  // Answers at once instead of queueing an oversized request.
  if (n > max_permits()) co_return std::nullopt;
  const auto result = co_await self->queue_->acquire(n);
  if (result != detail::AcquireResult::acquired) co_return std::nullopt;
  co_return OwnedPermit(std::move(self), n);
}

std::optional<OwnedPermit> Semaphore::try_acquire() { return try_acquire_many(1); }

std::optional<OwnedPermit> Semaphore::try_acquire_many(std::size_t n) {
  if (!queue_->try_acquire(n)) return std::nullopt;
  return OwnedPermit(shared_from_this(), n);
}

void Semaphore::add_permits(std::size_t n) { queue_->release(n); }
void Semaphore::close() { queue_->close(); }
bool Semaphore::is_closed() const { return queue_->is_closed(); }
std::size_t Semaphore::available_permits() const { return queue_->available(); }

}  // namespace platform::async
