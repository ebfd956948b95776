// WritePart: one part of a write stream on its way from the writer to the
// staging store: either a range of the existing object that the service copies,
// or bytes held in pooled buffers with their running CRC-64.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivnativeclient_core/common/buffer_pool.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core::store {

// A byte range [first, last] (inclusive) of an existing object.
struct CopySource {
  std::string bucket;
  std::string key;
  std::string etag;
  std::int64_t first = 0;
  std::int64_t last = -1;
};

// The bytes of a data part in pooled buffers, in order. Buffers go back to
// their pool when the context is dropped.
class PartBuffers {
 public:
  PartBuffers(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) {}  // NOLINT
  PartBuffers(PartBuffers&&) noexcept = default;
  PartBuffers& operator=(PartBuffers&& other) noexcept {
    if (this != &other) {
      release_all();
      pool_ = std::move(other.pool_);
      buffers_ = std::move(other.buffers_);
    }
    return *this;
  }
  PartBuffers(const PartBuffers&) = delete;
  PartBuffers& operator=(const PartBuffers&) = delete;
  ~PartBuffers() { release_all(); }

  const std::shared_ptr<BufferPool>& pool() const { return pool_; }
  std::vector<PooledBuffer>& buffers() { return buffers_; }
  const std::vector<PooledBuffer>& buffers() const { return buffers_; }
  // Gives every buffer back to the pool (with its quota), front first.
  void release_all();

 private:
  std::shared_ptr<BufferPool> pool_;
  std::vector<PooledBuffer> buffers_;
};

// What a data part holds: its buffers, the byte count and, when CRC checking
// is on, the CRC-64 of the bytes so far.
struct UploadPartContext {
  PartBuffers buffers;
  std::int64_t size = 0;
  std::optional<std::uint64_t> crc64;
};

struct WritePart {
  std::optional<CopySource> copy;
  std::optional<UploadPartContext> upload_part_context;

  // A copy part's range length, or the bytes of a data part.
  KivResult<std::int64_t> size() const;
  // Gives every pooled buffer of a data part back; the size stays as it is.
  void release_all_buffers();
};

}  // namespace kivnativeclient_core::store
