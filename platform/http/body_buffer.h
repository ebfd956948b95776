// Buffers a client reads response bodies into. A chunk keeps its buffer alive
// while the consumer holds it; a full-size buffer goes back to a free list
// shared by the client's connections when the last chunk in it is dropped, so
// streamed bodies read into the same warm memory instead of asking the
// allocator (and the kernel, page by page) for fresh memory every time.
// Full-size buffers are mapped pages of their own rather than heap memory: one
// freed beyond the free list goes back to the kernel at once, where the heap
// would keep it in whichever thread arena took it (with many streams, tens of
// MiB resident that no one uses).
// Internal to platform/http.
#pragma once

#include "platform/bytes/bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::http::detail {

class BodyBuffers {
 public:
  // The largest piece one read hands out. A body of announced length fills it
  // before handing it on, so each piece costs one wake of the reading thread,
  // one chunk through a read stream and one hand-off to its caller. Measured on
  // loopback: a tenth less CPU per GiB read than 256 KiB pieces, as little as
  // 1 MiB ones (which the caller copies out of cache less well), and about the
  // memory of 256 KiB ones with 64 streams under a quota (1 MiB pieces cost
  // 100 MiB more there: every connection reading holds one being filled).
  static constexpr std::size_t kChunk = 512 * 1024;
  // Full-size buffers kept free for reuse (32 MiB, about what the read-ahead of
  // a few streams holds in flight); what comes back beyond is freed.
  static constexpr std::size_t kFreeLimit = 64;
  // A fill below this is copied out of a full-size lease instead of pinning it.
  static constexpr std::size_t kSmall = kChunk / 8;

  // A new free list; copies share it.
  BodyBuffers();

  // Room for one body piece: mapped pages for a full-size buffer, heap memory
  // for a smaller one (a body shorter than a buffer, which would otherwise pay
  // a system call pair and freshly zeroed pages on every answer).
  class Block {
   public:
    Block() = default;
    static Block allocate(std::size_t size);
    std::uint8_t* get() const { return mapped_ ? mapped_.get() : heap_.get(); }

   private:
    struct Unmap {
      std::size_t length;
      void operator()(std::uint8_t* data) const;
    };
    std::unique_ptr<std::uint8_t[]> heap_;
    std::unique_ptr<std::uint8_t, Unmap> mapped_;
  };

  // Room for at most `want` bytes (at most kChunk), contents unspecified: a
  // smaller request gets a buffer of its own size, a full one a free buffer
  // when there is one.
  struct Lease {
    Block data;
    std::size_t capacity = 0;
  };
  Lease take(std::size_t want);

  // The first `size` bytes of the lease as a chunk that owns its memory. A
  // full-size lease holding only a few bytes is copied out and kept, so a
  // trickle of small reads never pins a large buffer per piece.
  bytes::Bytes publish(Lease lease, std::size_t size);
  // Takes back a lease nothing was read into.
  void restore(Lease lease);

 private:
  struct Free {
    std::mutex mutex;
    std::vector<Block> list;
    void put(Block data);
  };
  std::shared_ptr<Free> free_;
};

}  // namespace platform::http::detail
