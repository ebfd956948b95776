/*
 * Moves fetched bytes around together with the quota charge that covers them. A move hands the
 * charge over, a split divides it by length, a copy takes a new one, and destruction gives back
 * whatever is still held. The list functions turn one read's chunks into a buffer or feed them to
 * a sink, while the history keeps recent chunks under a byte limit. All of this rests on the
 * released flag and on the charge matching the size of the data held.
 */
#include "kivnativeclient_core/read_stream/chunk.h"

#include <utility>
#include <vector>

namespace kivnativeclient_core::read_stream {

Chunk::Chunk(std::string key, std::int64_t start, Bytes data, std::shared_ptr<QuotaLimiter> quota)
    : key_(std::move(key)), start_(start), data_(std::move(data)), quota_(std::move(quota)) {}

Chunk Chunk::failure(KivError error) {
  Chunk chunk;
  chunk.error_ = std::move(error);
  chunk.start_ = -1;
  return chunk;
}

// The source ends up without data and marked released, so its destructor gives nothing back and
// the charge has one owner.
Chunk::Chunk(Chunk&& other) noexcept
    : key_(std::move(other.key_)),
      error_(std::move(other.error_)),
      start_(other.start_),
      data_(std::exchange(other.data_, std::nullopt)),
      quota_(std::move(other.quota_)),
      released_(std::exchange(other.released_, true)) {}

Chunk& Chunk::operator=(Chunk&& other) noexcept {
  if (this != &other) {
    // The old charge goes back first, while data_ and quota_ still describe it; after the
    // assignments below its size would be lost.
    release_quota();
    key_ = std::move(other.key_);
    error_ = std::move(other.error_);
    start_ = other.start_;
    data_ = std::exchange(other.data_, std::nullopt);
    quota_ = std::move(other.quota_);
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

Chunk::~Chunk() { release_quota(); }

std::int64_t Chunk::length() const {
  if (!data_ || error_ || released_) return 0;
  return static_cast<std::int64_t>(data_->size());
}

void Chunk::release_quota() {
  if (released_) return;
  released_ = true;
  // The amount is the size held now, not the size first charged, so code that shrinks data_ must
  // move the difference to another chunk, as split_to does.
  if (data_ && quota_) quota_->release(data_->size());
}

std::optional<Chunk> Chunk::try_copy() const {
  if (released_ || !data_) return std::nullopt;
  if (quota_) {
    // A null flag is "no bypass", so pass a clear one: the copy must fit under
    // half the capacity, like a read-ahead reservation that may not wait.
    static const BypassFlag kInactive = std::make_shared<std::atomic<bool>>(false);
    if (!quota_->try_acquire(data_->size(), kInactive)) return std::nullopt;
  }
  // The copy adopts the charge just taken, and its destructor gives it back independently of this
  // chunk.
  Chunk copy(key_, start_, *data_, quota_);
  if (error_) copy.error_ = *error_;
  return copy;
}

// Six bytes at offset 10 split at 2 give a piece of two bytes at 10 and leave four bytes at 12. No
// quota call is needed, since each part later gives back its own length, 2 + 4 = 6.
std::optional<Chunk> Chunk::split_to(std::int64_t n) {
  if (n <= 0 || released_ || error_ || !data_) return std::nullopt;
  const auto size = static_cast<std::int64_t>(data_->size());
  Chunk piece;
  piece.key_ = key_;
  piece.start_ = start_;
  piece.quota_ = quota_;
  if (n >= size) {
    piece.data_ = std::exchange(data_, std::nullopt);
  } else {
    piece.data_ = data_->slice(0, static_cast<std::size_t>(n));
    data_ = data_->slice_from(static_cast<std::size_t>(n));
    start_ += n;
  }
  return piece;
}

ChunkList ChunkList::with_chunk(Chunk chunk, std::int64_t total) {
  ChunkList list;
  list.chunks.push_back(std::move(chunk));
  list.total = total;
  return list;
}

std::optional<Bytes> drain_chunks(ChunkList& list) {
  if (list.chunks.empty()) return std::nullopt;
  if (list.chunks.size() == 1) {
    Chunk chunk = std::move(list.chunks.front());
    list.chunks.clear();
    if (chunk.released() || chunk.error()) return std::nullopt;
    chunk.release_quota();
    return chunk.data();
  }
  // The chunks stay in the list here, so their charges last until the caller clears or destroys
  // it.
  std::vector<std::uint8_t> joined;
  joined.reserve(static_cast<std::size_t>(list.total > 0 ? list.total : 0));
  for (const auto& chunk : list.chunks) {
    if (const auto& data = chunk.data())
      joined.insert(joined.end(), data->data(), data->data() + data->size());
  }
  return Bytes::from_vector(std::move(joined));
}

bool visit_chunks(ChunkList& list, const ChunkSink& sink) {
  if (list.chunks.empty()) return false;
  if (list.chunks.size() == 1) {
    const Chunk& chunk = list.chunks.front();
    if (chunk.released() || chunk.error()) {
      list.chunks.clear();
      return false;
    }
  }
  for (const auto& chunk : list.chunks) {
    if (const auto& data = chunk.data()) sink(data->span());
  }
  list.chunks.clear();
  return true;
}

void ChunkHistory::push(Chunk chunk) {
  const std::int64_t n = chunk.length();
  if (n == 0) return;
  if (n > capacity_) {
    clear();
    return;
  }
  // With capacity 10 and 6 bytes held, a 5-byte chunk finds only 4 free, so the old one goes and
  // the total becomes 5.
  while (capacity_ - total_ < n && !chunks_.empty()) {
    total_ -= chunks_.front().length();
    chunks_.pop_front();
  }
  // The total counts length(), which drops to 0 on release, so a chunk must not be released while
  // it is stored.
  total_ += n;
  chunks_.push_back(std::move(chunk));
}

void ChunkHistory::push_unbounded(Chunk chunk) {
  total_ += chunk.length();
  chunks_.push_back(std::move(chunk));
}

std::optional<Chunk> ChunkHistory::pop_back() {
  if (chunks_.empty()) return std::nullopt;
  Chunk chunk = std::move(chunks_.back());
  chunks_.pop_back();
  total_ -= chunk.length();
  return chunk;
}

void ChunkHistory::clear() {
  while (!chunks_.empty()) chunks_.pop_front();
  total_ = 0;
}

}  // namespace kivnativeclient_core::read_stream
