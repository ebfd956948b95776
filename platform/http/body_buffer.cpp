#include "platform/http/body_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

namespace platform::http::detail {
namespace {

constexpr std::size_t kPage = 4096;

// Owns a chunk's buffer; a full-size one returns to the free list (when the
// client still exists).
template <class Free>
struct ChunkOwner {
  BodyBuffers::Block data;
  std::weak_ptr<Free> home;

  ~ChunkOwner() {
    if (auto free = home.lock()) free->put(std::move(data));
  }
};

}  // namespace

BodyBuffers::Block BodyBuffers::Block::allocate(std::size_t size) {
  Block block;
  if (size < kChunk) {
    block.heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    return block;
  }
  const std::size_t length = (size + kPage - 1) & ~(kPage - 1);
  // Populated in the same call: the body is then copied in without a page
  // fault per 4 KiB, which in a fresh client cost more than the copy itself.
  void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  block.mapped_ = std::unique_ptr<std::uint8_t, Unmap>(static_cast<std::uint8_t*>(data),
                                                       Unmap{length});
  return block;
}

void BodyBuffers::Block::Unmap::operator()(std::uint8_t* data) const {
  (void)::munmap(data, length);
}

void BodyBuffers::Free::put(Block data) {
  Block spare;  // declared before the lock, so it is unmapped after the lock is released
  std::lock_guard lock(mutex);
  if (list.size() < kFreeLimit)
    list.push_back(std::move(data));
  else
    spare = std::move(data);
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
  return Lease{Block::allocate(want), want};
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
