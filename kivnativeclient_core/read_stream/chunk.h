// Chunks of fetched object data on their way from a fetch task to a reader, the
// list one read returns, and the history of returned chunks that backward seeks
// replay from. A chunk holds a reservation on the client's buffer quota that
// covers exactly its data length and is given back once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kivnativeclient_core/quota_limiter.h"
#include "orv_kiv_sdk/error.h"
#include "platform/bytes/bytes.h"

namespace kivnativeclient_core::read_stream {

using orv_kiv_sdk::KivError;
using platform::bytes::Bytes;

class Chunk {
 public:
  Chunk() = default;
  // A data chunk; `quota` present when its bytes are charged to that limiter.
  Chunk(std::string key, std::int64_t start, Bytes data, std::shared_ptr<QuotaLimiter> quota);
  // A chunk that reports a failed fetch instead of data.
  static Chunk failure(KivError error);

  Chunk(Chunk&& other) noexcept;
  Chunk& operator=(Chunk&& other) noexcept;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk();

  // The data length; 0 for an error chunk, a chunk without data or a released one.
  std::int64_t length() const;
  std::int64_t start() const { return start_; }
  const std::optional<KivError>& error() const { return error_; }
  const std::optional<Bytes>& data() const { return data_; }
  bool released() const { return released_; }
  bool reserved() const { return quota_ != nullptr; }

  // Gives the reservation back now (once).
  void release_quota();
  // A copy sharing the bytes, with a reservation of its own taken without
  // waiting and only while the quota stays under half its capacity.
  std::optional<Chunk> try_copy() const;
  // Splits the first n bytes off (sharing the bytes): none for n = 0 or a chunk
  // without data; the whole data when n covers it. This chunk keeps the rest.
  std::optional<Chunk> split_to(std::int64_t n);

 private:
  std::string key_;
  std::optional<KivError> error_;
  std::int64_t start_ = 0;
  std::optional<Bytes> data_;
  std::shared_ptr<QuotaLimiter> quota_;
  bool released_ = false;
};

// The chunks one read collected, in offset order, with their byte total.
struct ChunkList {
  std::deque<Chunk> chunks;
  std::int64_t total = 0;
  static ChunkList with_chunk(Chunk chunk, std::int64_t total);
};

// One buffer from a read's chunks: a single chunk's bytes without copying (its
// reservation given back at once), several chunks' bytes joined once. None for
// an empty list or a single chunk that failed or was released.
std::optional<Bytes> drain_chunks(ChunkList& list);

// A read's chunks handed one by one, in order, to `sink` and then let go (their
// reservations given back): a caller that copies the bytes out anyway saves
// the joined buffer. Null data exactly where drain_chunks gives none.
using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;
bool visit_chunks(ChunkList& list, const ChunkSink& sink);

// Copies of the most recently returned chunks, oldest first, ending at the
// stream position; at most `capacity` bytes.
class ChunkHistory {
 public:
  static constexpr std::int64_t kCapacity = 1 << 20;
  explicit ChunkHistory(std::int64_t capacity = kCapacity) : capacity_(capacity) {}

  // Keeps the chunk, evicting the oldest ones to stay within the capacity; a
  // chunk larger than the capacity clears the history and is not kept.
  void push(Chunk chunk);
  // Appends without eviction (a seek puts back the front part of a split chunk).
  void push_unbounded(Chunk chunk);
  // Removes the newest chunk.
  std::optional<Chunk> pop_back();
  void clear();

  std::int64_t total() const { return total_; }
  std::int64_t capacity() const { return capacity_; }
  bool empty() const { return chunks_.empty(); }
  std::size_t size() const { return chunks_.size(); }

 private:
  std::list<Chunk> chunks_;
  std::int64_t total_ = 0;
  std::int64_t capacity_;
};

}  // namespace kivnativeclient_core::read_stream
