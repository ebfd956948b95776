// The recycle operations of one stream that the background recycle runs: drop
// local copies of uploaded parts (old ones, or all), upload old modified parts
// early, or close the stream outright. None waits for the operation lock.
#include <algorithm>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/random_write_stream/part_error.h"
#include "kivnativeclient_core/random_write_stream/part_flush.h"
#include "kivnativeclient_core/random_write_stream/part_recycle.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream_context/background.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::random_write_stream_context {

namespace {

// Joins seconds and nanoseconds into one comparable number: 2 s and 5 ns become 2,000,000,005.
std::int64_t nanos_of(const rws::Timestamp& at) {
  return at.secs * 1'000'000'000 + static_cast<std::int64_t>(at.nanos);
}

// The moment `secs` seconds before now. A part stamped at or after it is too recent to recycle.
std::int64_t cutoff_nanos(std::int64_t secs) {
  return nanos_of(rws::Timestamp::now()) - secs * 1'000'000'000;
}

// Drops the local data of one Uploaded part whose state lock is free and that
// passes `old_enough`; an absent status fails the stream under `operation`.
boost::asio::awaitable<KivResult<bool>> recycle_uploaded(const rws::PartRef& part,
                                                         std::string_view operation,
                                                         std::optional<std::int64_t> cutoff) {
  auto& wc = part->write_context;
  // A part that another task has locked is skipped, not waited for. The lock is held until the
  // function returns, so the state cannot change between the checks and the removal.
  auto state = part->state_lock.try_write();
  if (!state) co_return false;
  if (!part->status) co_return std::unexpected(rws::status_none(*wc, operation));
  const auto* uploaded = std::get_if<rws::PartUploaded>(&part->status->state);
  if (!uploaded) co_return false;
  // Without a cutoff any age passes. A part uploaded exactly at the cutoff is kept.
  if (cutoff && nanos_of(uploaded->uploaded_at) >= *cutoff) co_return false;
  // The result tells whether a local copy was really removed, and the callers count only those.
  co_return co_await rws::remove_local_file(part->status->data, wc);
}

}  // namespace

boost::asio::awaitable<KivResult<std::uint64_t>> recycle_uploaded_part_local_cache(
    rws::StreamRef stream, std::int64_t idle_secs) {
  const auto& wc = *stream->write_context;
  // Unless uploaded parts can be read back from the upload, their local copies have to stay. An
  // idle time of zero or less turns the routine recycle off.
  if (idle_secs <= 0 || !wc.uploaded_part_reads) co_return 0;
  // Computed once, so every part in this pass is measured against the same moment.
  const auto cutoff = cutoff_nanos(idle_secs);
  std::uint64_t count = 0;
  for (auto& part : rws::all_parts(*stream)) {
    auto removed = co_await recycle_uploaded(part, "recycle_uploaded_part_local_cache", cutoff);
    // An error ends the pass at once. Copies dropped before it stay dropped, but their number is
    // not reported.
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    if (*removed) ++count;
  }
  co_return count;
}

// Differs from the routine recycle in passing no cutoff, so an uploaded part goes whatever its
// age. Parts in other states and locked parts are still skipped.
boost::asio::awaitable<KivResult<std::uint64_t>> force_recycle_uploaded_part_local_cache(
    rws::StreamRef stream) {
  if (!stream->write_context->uploaded_part_reads) co_return 0;
  std::uint64_t count = 0;
  for (auto& part : rws::all_parts(*stream)) {
    auto removed =
        co_await recycle_uploaded(part, "recycle_all_uploaded_part_local_cache", std::nullopt);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    if (*removed) ++count;
  }
  co_return count;
}

// Brings the write quota down towards `target` by uploading a few of the longest-unmodified parts
// early and then dropping their local files. It returns how many copies were dropped, not how many
// parts were uploaded, and 0 when there is no quota, the quota is already at the target, or the
// operation lock is taken.
boost::asio::awaitable<KivResult<std::uint64_t>> force_upload_part_and_recycle_local_cache(
    rws::StreamRef stream, std::int64_t min_idle_secs, std::uint64_t target) {
  auto wc = stream->write_context;
  const auto& quota = wc->handles.write_quota;
  if (min_idle_secs < 1 || !wc->uploaded_part_reads || !rws::is_status_initial(*wc) || !quota ||
      quota->used() <= target)
    co_return 0;
  wc->busy.store(true);
  auto guard = rws::try_lock_operation(wc);
  if (!guard) {
    wc->busy.store(false);
    co_return 0;
  }
  // The first status check ran without the operation lock, so the status may have changed before
  // the lock was obtained.
  if (!rws::is_status_initial(*wc)) co_return 0;
  const auto cutoff = cutoff_nanos(min_idle_secs);
  struct Candidate {
    std::int64_t modified_ms;
    std::int64_t part_number;
    rws::PartRef part;
  };
  std::vector<Candidate> candidates;
  for (auto& part : rws::all_parts(*stream)) {
    // The part and data locks last for one turn of the loop only. A candidate may therefore have
    // changed by the time it is flushed further down.
    auto state = part->state_lock.try_read();
    if (!state || !part->status) continue;
    const auto* modified = std::get_if<rws::PartModified>(&part->status->state);
    if (!modified || nanos_of(modified->modification.at) >= cutoff) continue;
    const auto& data = part->status->data;
    auto data_lock = co_await data->lock.read();
    const auto* file = data->local ? std::get_if<rws::FileData>(&*data->local) : nullptr;
    // Only file data that holds a reservation can lower the quota, so data held elsewhere or
    // without a reservation is not worth uploading here.
    if (!file || file->reserved < 1) continue;
    candidates.push_back(
        {nanos_of(modified->modification.at) / 1'000'000, part->part_number, part});
  }
  // Oldest modification first; the part number settles ties within the same millisecond, which
  // keeps the order predictable.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tie(a.modified_ms, a.part_number) < std::tie(b.modified_ms, b.part_number);
  });
  // At most four parts are handled per call, which bounds the time the operation lock is held.
  if (candidates.size() > 4) candidates.resize(4);
  bool has_upload = !wc->upload_id.snapshot()->empty();
  std::uint64_t count = 0;
  for (auto& candidate : candidates) {
    // Checked before each part, so the loop stops as soon as enough quota is free or the stream
    // has left its initial status.
    if (quota->used() <= target || !rws::is_status_initial(*wc)) break;
    // The bytes of this part that lie inside the stream. With 8-byte parts and a size of 20, the
    // part at offset 16 gives 4, and one at offset 24 gives -4, clamped to 0 and skipped.
    const auto length =
        std::clamp<std::int64_t>(wc->size.load() - candidate.part->first_offset, 0, wc->part_size);
    if (length == 0) continue;
    if (!has_upload) {
      // This permit's scope ends with the block, before the next one is requested for the part
      // itself. Holding it while waiting for a second could stall forever on a semaphore with a
      // single permit.
      auto permit = co_await RandomWriteStreamContext::acquire_upload_permit(*wc);
      auto created = co_await RandomWriteStreamContext::create_multipart_upload(wc);
      if (!created) co_return std::unexpected(std::move(created.error()));
      has_upload = true;
    }
    auto permit = co_await RandomWriteStreamContext::acquire_upload_permit(*wc);
    auto flushed = co_await rws::front_flush_for_force_recycle(candidate.part, length);
    if (!flushed) {
      // A yield is no failure of the stream: this part is passed over and the next candidate gets
      // its turn.
      if (flushed.error().is_yield()) continue;
      co_return std::unexpected(std::move(*flushed.error().error()));
    }
    // No cutoff is given, because the part was uploaded only a moment ago and an age test would
    // refuse it.
    auto removed = co_await recycle_uploaded(candidate.part,
                                             "recycle_all_uploaded_part_local_cache", std::nullopt);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    if (*removed) ++count;
  }
  co_return count;
}

// Closes the stream in a fixed order: flush the parts, sync the attributes, switch the status to
// closed, then abort an upload that is left over. If another operation holds the lock it does
// nothing and reports success.
boost::asio::awaitable<KivResult<void>> force_async_close_and_recycle(rws::StreamRef stream) {
  auto wc = stream->write_context;
  wc->busy.store(true);
  auto guard = rws::try_lock_operation(wc);
  if (!guard) {
    wc->busy.store(false);
    co_return KivResult<void>{};
  }
  if (rws::is_status_initial(*wc)) {
    // The recycling flush writes nothing locally, so it needs no write quota.
    auto flushed = co_await rws::front_flush(stream, rws::PartFlushMode::ForceRecycle);
    if (!flushed) {
      if (flushed.error().is_yield()) {
        platform::log::warn(common::common_target(),
                            "[random_read_write_stream] force_async_close_and_recycle yielded for "
                            "GC, cannot flush, skipping close and abort, bucket: {}, key: {}",
                            wc->bucket, wc->key.get());
        // After a yield the stream stays open and its upload is kept, since unflushed data may
        // still depend on it.
        co_return KivResult<void>{};
      }
      co_return std::unexpected(std::move(*flushed.error().error()));
    }
    wc->modified.store(false);
    // A failed sync returns before the status changes, so the stream is not marked closed with its
    // attributes unsent.
    if (auto synced = co_await RandomWriteStreamContext::set_object_meta(wc); !synced)
      co_return std::unexpected(std::move(synced.error()));
    // The status is read again after the awaits above, and only an opened stream is turned into a
    // closed one.
    const auto current = wc->status.load();
    if (current && rws::kind_of(*current) == rws::StatusKind::Opened &&
        rws::replace_status(
            *wc, current,
            rws::StatusClosed{{flushed->etag, flushed->size, rws::Timestamp::now()}})) {
      wc->modified.store(false);
      wc->writeback_close_mark.store(0);
    }
  }
  // Also reached when the stream was not in its initial status to begin with. A stream pending
  // deletion leaves here without an abort.
  const auto current = wc->status.load();
  if (current && rws::kind_of(*current) == rws::StatusKind::PendingDelete)
    co_return KivResult<void>{};
  co_await rws::try_abort_multipart_upload(stream, "invoke force_async_close_and_recycle", false);
  co_return KivResult<void>{};
}

}  // namespace kivnativeclient_core::random_write_stream_context
