// Buffers a connection reads response bodies into. A chunk keeps its buffer
// alive while the consumer holds it; a full-size buffer goes back to its
// connection when the last chunk in it is dropped, so a streamed body or a run
// of responses on one keep-alive connection reads into the same memory instead
// of asking the allocator (and the kernel) for fresh pages each time.
// Internal to platform/http.
#pragma once

#include "platform/bytes/bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform::http::detail {

class BodyBuffers {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;

  BodyBuffers();

  // Room for at most `want` bytes (at most kChunk), contents unspecified: a
  // smaller request gets a buffer of its own size, a full one the spare
  // buffer when it is free.
  struct Lease {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
  };
  Lease take(std::size_t want);

  // The first `size` bytes of the lease as a chunk that owns the buffer.
  bytes::Bytes publish(Lease lease, std::size_t size);
  // Takes back a lease nothing was read into.
  void restore(Lease lease);

 private:
  struct Spare {
    std::mutex mutex;
    std::unique_ptr<std::uint8_t[]> data;
  };
  std::shared_ptr<Spare> spare_;
};

}  // namespace platform::http::detail
