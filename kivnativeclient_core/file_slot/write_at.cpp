/*
 * Puts bytes into a part's local storage, which is either a growing memory buffer or a file slot.
 * For a file, the write is first measured against the ranges already written, so quota is taken
 * just for new bytes and an overwrite of held bytes takes none. The shared write step then runs,
 * and a file's ranges grow once its slot write succeeds. Callers that took quota themselves enter
 * at that step.
 */
#include "kivnativeclient_core/file_slot/write_at.h"

#include <algorithm>
#include <cstring>

#include "kivnativeclient_core/file_slot/file_slot.h"

namespace kivnativeclient_core::file_slot {

namespace rws = random_write_stream;

// Moves a cursor over ranges that must be in ascending order, since the first one starting at or
// past the end stops the scan. For offset 10 and length 20 with ranges [0,12), [15,20) and
// [40,50), the gap from 12 to 15 gives 3 and the tail from 20 to 30 gives 10, so 13.
std::int64_t uncovered_bytes(const rws::CoveredRanges& covered, std::int64_t offset,
                             std::int64_t length) {
  if (length <= 0) return 0;
  std::int64_t pos = offset;
  const std::int64_t end = offset + length;
  std::int64_t missing = 0;
  for (const auto& [start, stop] : covered.ranges()) {
    if (stop <= pos) continue;
    if (start >= end) break;
    if (start > pos) missing += start - pos;
    pos = stop;
    if (pos >= end) break;
  }
  if (pos < end) missing += end - pos;
  return missing;
}

boost::asio::awaitable<bool> reserve_write_quota(const rws::WriteContext& wc,
                                                 std::uint64_t amount) {
  const auto& quota = wc.handles.write_quota;
  // A missing quota, or one of zero capacity, means no limit.
  if (!quota || quota->capacity() == 0) co_return true;
  if (quota->try_acquire(amount)) co_return true;
  // Short of quota: wake the background recycle so that local data is given back.
  if (wc.recycle_trigger) wc.recycle_trigger->notify_waiters();
  const auto* busy = &wc.busy;
  co_return co_await quota->acquire_with_wait_limit(
      amount, WaitLimit{wc.quota_wait_secs, [busy] { return busy->load(); }});
}

namespace {

KivResult<void> write_memory(rws::MemoryData& memory, std::span<const std::uint8_t> bytes,
                             std::int64_t offset) {
  if (offset < 0)
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("invalid negative local write offset {}", offset)));
  auto& data = memory.buffer.data();
  const auto end = static_cast<std::size_t>(offset) + bytes.size();
  // Growth fills a gap with zeros: 3 bytes at offset 6 of a 4-byte buffer make it 9 long, with
  // bytes 4 and 5 zero.
  if (data.size() < end) data.resize(end, 0);
  if (!bytes.empty()) std::memcpy(data.data() + offset, bytes.data(), bytes.size());
  return {};
}

}  // namespace

boost::asio::awaitable<KivResult<void>> write_reserved_at(rws::PartInnerData& storage,
                                                          const rws::WriteContext& wc,
                                                          std::span<const std::uint8_t> bytes,
                                                          std::int64_t offset) {
  if (auto* memory = std::get_if<rws::MemoryData>(&storage))
    co_return write_memory(*memory, bytes, offset);
  auto& file = std::get<rws::FileData>(storage);
  const auto key = wc.key.snapshot();
  auto written = co_await file.slot->write_at(bytes, offset, wc.bucket, *key, wc.handles.metrics);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Added only after success, so the bytes of a failed write still count as uncovered.
  file.written.insert(offset, offset + static_cast<std::int64_t>(bytes.size()));
  co_return KivResult<void>{};
}

boost::asio::awaitable<KivResult<LocalWrite>> write_at(rws::PartInnerData& storage,
                                                       const rws::WriteContext& wc,
                                                       std::span<const std::uint8_t> bytes,
                                                       std::int64_t offset) {
  if (auto* file = std::get_if<rws::FileData>(&storage)) {
    const auto missing =
        uncovered_bytes(file->written, offset, static_cast<std::int64_t>(bytes.size()));
    if (missing > 0) {
      if (!co_await reserve_write_quota(wc, static_cast<std::uint64_t>(missing)))
        co_return LocalWrite::NotWritten;
      file->reserved += missing;
    }
  }
  auto written = co_await write_reserved_at(storage, wc, bytes, offset);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return LocalWrite::Written;
}

}  // namespace kivnativeclient_core::file_slot
