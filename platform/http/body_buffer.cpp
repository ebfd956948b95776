#include "platform/http/body_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace platform::http::detail {
namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Maps the pages of a fresh full-size buffer in one call. The body is then
// copied in without a page fault per 4 KiB, which in a fresh client cost more
// than the copy itself. A kernel without the call leaves the pages to be
// faulted in as before.
void populate(std::uint8_t* data, std::size_t size) {
  constexpr std::uintptr_t kPage = 4096;
  const auto first = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
  if (last > first)
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

// Owns a chunk's buffer; a full-size one returns to the free list (when the
// client still exists).
template <class Free>
struct ChunkOwner {
  std::unique_ptr<std::uint8_t[]> data;
  std::weak_ptr<Free> home;

  ~ChunkOwner() {
    if (auto free = home.lock()) free->put(std::move(data));
  }
};

}  // namespace

void BodyBuffers::Free::put(std::unique_ptr<std::uint8_t[]> data) {
  std::lock_guard lock(mutex);
  if (list.size() < kFreeLimit) list.push_back(std::move(data));
}

BodyBuffers::BodyBuffers() : free_(std::make_shared<Free>()) {}

BodyBuffers::Lease BodyBuffers::take(std::size_t want) {
  want = std::clamp<std::size_t>(want, 1, kChunk);
  if (want == kChunk) {
    std::lock_guard lock(free_->mutex);
    if (!free_->list.empty()) {
      Lease lease{std::move(free_->list.back()), kChunk};
      free_->list.pop_back();
      return lease;
    }
  }
  auto data = std::make_unique_for_overwrite<std::uint8_t[]>(want);
  if (want == kChunk) populate(data.get(), want);
  return Lease{std::move(data), want};
}

bytes::Bytes BodyBuffers::publish(Lease lease, std::size_t size) {
  size = std::min(size, lease.capacity);
  if (lease.capacity == kChunk && size < kSmall) {
    auto copy = bytes::Bytes::copy_of(std::span<const std::uint8_t>(lease.data.get(), size));
    restore(std::move(lease));
    return copy;
  }
  const std::span<const std::uint8_t> view(lease.data.get(), size);
  auto owner = std::make_shared<ChunkOwner<Free>>();
  owner->data = std::move(lease.data);
  if (lease.capacity == kChunk) owner->home = free_;
  return bytes::Bytes::from_owner(std::move(owner), view);
}

void BodyBuffers::restore(Lease lease) {
  if (lease.capacity == kChunk) free_->put(std::move(lease.data));
}

}  // namespace platform::http::detail
