// Store: the staging store of one write stream. The dispatch task pushes the
// writer's full parts; each is kept in its pooled buffers (no temporary
// folder) or written to a private temporary file under the write quota, then
// numbered, placed and queued for the upload task, which takes them in order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kivnativeclient_core/metrics/sink.h"
#include "kivnativeclient_core/quota_limiter.h"
#include "kivnativeclient_core/store/write_part.h"
#include "platform/async/channel.h"
#include "platform/async/runtime.h"

namespace kivnativeclient_core::store {

// A part written to a temporary file: the file holds exactly the part's bytes.
struct StagedFile {
  std::string path;
  QuotaPermit permit;
  std::int64_t length = 0;
};

using StagedData = std::variant<CopySource, UploadPartContext, StagedFile>;

// A part as the store hands it out. Whoever holds it releases it; a part
// dropped unreleased frees its quota and removes its file on the spot.
class StagedPart {
 public:
  StagedPart(StagedData data, std::optional<std::uint64_t> crc64, std::int64_t offset,
             std::int64_t end, std::int64_t part_number);
  StagedPart(StagedPart&&) noexcept = default;
  StagedPart& operator=(StagedPart&& other) noexcept;
  StagedPart(const StagedPart&) = delete;
  StagedPart& operator=(const StagedPart&) = delete;
  ~StagedPart();

  // Empty once taken (by release, drop or an upload that took it).
  std::optional<StagedData>& data() { return data_; }
  const std::optional<StagedData>& data() const { return data_; }
  // The finished CRC-64 of a data part's bytes, when CRC checking is on.
  std::optional<std::uint64_t> crc64() const { return crc64_; }
  std::int64_t offset() const { return offset_; }
  std::int64_t end() const { return end_; }
  std::int64_t size() const { return end_ - offset_; }
  std::int64_t part_number() const { return part_number_; }

  // Frees buffers, quota and file; the file is removed on the blocking pool.
  // A second call does nothing.
  boost::asio::awaitable<void> release(platform::async::Runtime& runtime);

 private:
  void drop_now();

  std::optional<StagedData> data_;
  std::optional<std::uint64_t> crc64_;
  std::int64_t offset_ = 0;
  std::int64_t end_ = 0;
  std::int64_t part_number_ = 0;
};

// The capacity of an in-memory queue of parts: 100 MiB worth, at least 1.
std::size_t memory_capacity(std::int64_t part_size);

class Store {
  struct Passkey {};

 public:
  static constexpr std::size_t kFileCapacity = 10000;

  Store(Passkey, std::shared_ptr<platform::async::Runtime> runtime,
        std::optional<std::string> folder, std::shared_ptr<QuotaLimiter> limiter,
        std::shared_ptr<MetricsSink> metrics, std::int64_t part_size,
        std::int64_t first_part_number, std::int64_t first_offset);

  // With a temporary folder, creates "{folder}/write_stream" (private) first;
  // its failure is a client error with the system's text.
  static boost::asio::awaitable<KivResult<std::shared_ptr<Store>>> create(
      std::shared_ptr<platform::async::Runtime> runtime, std::optional<std::string> temp_folder,
      std::shared_ptr<QuotaLimiter> limiter, std::shared_ptr<MetricsSink> metrics,
      std::int64_t part_size, std::int64_t first_part_number, std::int64_t first_offset);

  // Stages and queues one part (one pusher at a time). False when it was not
  // staged: the store has logged why and freed the part. `cancel` ends a wait
  // for write quota.
  boost::asio::awaitable<bool> push_part(WritePart part, std::string bucket, std::string key,
                                         QuotaCancel cancel);
  // The next part in push order; none once closed and drained.
  boost::asio::awaitable<std::optional<StagedPart>> next_staged_part();
  // Once; later calls do nothing. Queued parts stay receivable.
  void close();
  bool is_closed() const { return closed_.load(); }

  const std::optional<std::string>& folder() const { return folder_; }
  std::size_t capacity() const { return capacity_; }
  std::int64_t next_part_number() const { return next_part_number_.load(); }
  std::int64_t next_offset() const { return next_offset_.load(); }

 private:
  boost::asio::awaitable<KivResult<StagedData>> stage_to_file(UploadPartContext context,
                                                              std::int64_t part_number,
                                                              std::int64_t offset,
                                                              std::string bucket, std::string key,
                                                              QuotaCancel cancel);
  boost::asio::awaitable<void> count_failure(std::string_view name, const std::string& bucket);

  std::shared_ptr<platform::async::Runtime> runtime_;
  std::optional<std::string> folder_;
  std::shared_ptr<QuotaLimiter> limiter_;
  std::shared_ptr<MetricsSink> metrics_;
  std::int64_t part_size_;
  std::size_t capacity_;
  platform::async::Channel<StagedPart> parts_;
  std::atomic<std::int64_t> next_part_number_;
  std::atomic<std::int64_t> next_offset_;
  std::atomic<bool> closed_{false};
};

}  // namespace kivnativeclient_core::store
