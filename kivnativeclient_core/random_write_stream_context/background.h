// The context's two background tasks and the stream steps they run: the flush
// pass (deferred closes, attribute syncs, uploads of idle full parts) and the
// recycle pass (aborts of finished streams, and giving write quota back).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kivnativeclient_core/random_write_stream/types.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"

namespace kivnativeclient_core::random_write_stream_context {

// --- Background flush.

// The parts of `stream` due for a background upload: every part but the last
// that is Modified and either idle for two periods, or idle for one period and
// complete locally (covered and zero ranges reaching `threshold` bytes). None
// when the part map is being edited.
std::optional<std::vector<rws::PartRef>> background_flush(rws::RandomWriteStream& stream,
                                                          std::int64_t interval_secs,
                                                          std::int64_t threshold);

// Moves one stream with a deferred close to the front, oldest request first,
// taking turns from pass to pass through `cursor`.
void writeback_rotation(std::vector<rws::StreamRef>& candidates, std::uint64_t& cursor);

// Whether the background attribute sync applies to the stream now.
bool attr_sync_due(const rws::WriteContext& wc);

// One pass of the background flush; waits for the tasks it started unless the
// context is stopped first.
boost::asio::awaitable<void> flush_pass(ContextRef context, std::int64_t interval_secs,
                                        std::int64_t max_tasks, std::uint64_t& cursor);

// Uploads one idle Modified part into the stream's upload and marks it
// Uploaded; steps aside for a busy stream, keeps the part Modified on failure.
boost::asio::awaitable<void> do_background_flush(rws::PartRef part, UploadPermit permit,
                                                 std::string bucket,
                                                 std::shared_ptr<MetricsSink> metrics);

// --- Background recycle.

bool is_closed_longer_than(const rws::WriteContext& wc, std::int64_t secs);
// Turns a stream closed longer than `secs` (without `secs`: closed at all)
// Detached; false while it is in use. A Detached stream answers true.
bool try_detach_closed(rws::RandomWriteStream& stream, std::optional<std::int64_t> secs);
// Whether a forced close may take the stream.
bool is_recyclable(const rws::WriteContext& wc, std::int64_t min_idle_secs);

// The write quota's capacity minus two parts, at least 0.
std::uint64_t quota_target(std::uint64_t capacity, std::int64_t part_size);

// Recycle operations of a stream; counts are parts whose local data went.
boost::asio::awaitable<KivResult<std::uint64_t>> recycle_uploaded_part_local_cache(
    rws::StreamRef stream, std::int64_t idle_secs);
boost::asio::awaitable<KivResult<std::uint64_t>> force_recycle_uploaded_part_local_cache(
    rws::StreamRef stream);
boost::asio::awaitable<KivResult<std::uint64_t>> force_upload_part_and_recycle_local_cache(
    rws::StreamRef stream, std::int64_t min_idle_secs, std::uint64_t target);
boost::asio::awaitable<KivResult<void>> force_async_close_and_recycle(rws::StreamRef stream);

struct RecycleSettings {
  std::int64_t idle_secs = 60;
  std::int64_t min_force_idle_secs = 1;
  std::uint64_t quota_target = 0;
};

// One pass of the background recycle; `triggered` passes may climb the quota ladder.
boost::asio::awaitable<void> recycle_pass(ContextRef context, bool triggered,
                                          RecycleSettings settings);

}  // namespace kivnativeclient_core::random_write_stream_context
