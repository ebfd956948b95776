#include "platform/http/body_buffer.h"

#include <algorithm>
#include <span>

namespace platform::http::detail {
namespace {

// Owns a chunk's buffer; a full-size one returns to its connection's spare
// slot (when the connection still exists and the slot is empty).
template <class Spare>
struct ChunkOwner {
  std::unique_ptr<std::uint8_t[]> data;
  std::weak_ptr<Spare> home;

  ~ChunkOwner() {
    auto spare = home.lock();
    if (!spare) return;
    std::lock_guard lock(spare->mutex);
    if (!spare->data) spare->data = std::move(data);
  }
};

}  // namespace

BodyBuffers::BodyBuffers() : spare_(std::make_shared<Spare>()) {}

BodyBuffers::Lease BodyBuffers::take(std::size_t want) {
  want = std::clamp<std::size_t>(want, 1, kChunk);
  if (want == kChunk) {
    std::lock_guard lock(spare_->mutex);
    if (spare_->data) return Lease{std::move(spare_->data), kChunk};
  }
  return Lease{std::make_unique_for_overwrite<std::uint8_t[]>(want), want};
}

bytes::Bytes BodyBuffers::publish(Lease lease, std::size_t size) {
  const std::span<const std::uint8_t> view(lease.data.get(), std::min(size, lease.capacity));
  auto owner = std::make_shared<ChunkOwner<Spare>>();
  owner->data = std::move(lease.data);
  if (lease.capacity == kChunk) owner->home = spare_;
  return bytes::Bytes::from_owner(std::move(owner), view);
}

void BodyBuffers::restore(Lease lease) {
  if (lease.capacity != kChunk) return;
  std::lock_guard lock(spare_->mutex);
  if (!spare_->data) spare_->data = std::move(lease.data);
}

}  // namespace platform::http::detail
