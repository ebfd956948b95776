// The background flush task: every period it finishes deferred closes, syncs
// changed attributes and uploads full parts left idle, within a task budget,
// and waits for them before the next pass.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <thread>

#include "kivnativeclient_core/common/interval.h"
#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/metrics/names.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream_context/background.h"
#include "platform/log/log.h"
#include "platform/time/saturating.h"

namespace kivnativeclient_core::random_write_stream_context {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// One signed 64-bit number makes times directly comparable; it holds dates up to the year 2262.
std::int64_t nanos_of(const rws::Timestamp& at) {
  return at.secs * 1'000'000'000 + static_cast<std::int64_t>(at.nanos);
}

// Ranges are half-open, so [0, 4) and [8, 10) add up to 6 bytes.
std::int64_t range_bytes(const rws::CoveredRanges& ranges) {
  std::int64_t total = 0;
  for (const auto& [start, end] : ranges.ranges()) total += end - start;
  return total;
}

// The context is taken by reference across a suspension, so the caller must keep its stream or
// context alive until this returns.
boost::asio::awaitable<void> count_failure(const rws::WriteContext& wc, std::string_view name) {
  if (!wc.handles.metrics) co_return;
  const MetricLabel labels[] = {{"bucket", wc.bucket}};
  co_await wc.handles.metrics->counter(name, 1, labels);
}

boost::asio::awaitable<void> attr_sync_task(rws::StreamRef stream) {
  auto wc = stream->write_context;
  // Checked before the permit is requested, so a stream with nothing to sync does not queue for an
  // upload slot.
  if (!attr_sync_due(*wc)) co_return;
  auto permit = co_await RandomWriteStreamContext::acquire_upload_permit(*wc);
  // The permit comes first so that the operation lock is not held while waiting for it. The lock
  // is only tried: a stream in use is left for a later pass. The state is checked again because it
  // may have changed during the wait.
  auto guard = wc->operation_lock.try_write();
  if (!guard || !attr_sync_due(*wc)) co_return;
  auto synced = co_await RandomWriteStreamContext::set_object_meta_under(wc, permit);
  // Lock and permit are given back before the failure is reported, so the metrics call holds up
  // neither the stream nor other uploads.
  guard.reset();
  permit.reset();
  if (synced) co_return;
  co_await count_failure(*wc, metrics::names::kBackgroundAttrSyncFailed);
  platform::log::warn(common::common_target(),
                      "[write_stream_context] background attr sync failed, bucket: {}, key: {}, {}",
                      wc->bucket, wc->key.get(), rws::error_text(synced.error()));
}

boost::asio::awaitable<void> writeback_close_task(rws::StreamRef stream) {
  auto closed = co_await rws::background_writeback_close(stream);
  if (closed) co_return;
  // The reference stays valid across the awaits because the coroutine's own `stream` parameter
  // holds the context.
  const auto& wc = *stream->write_context;
  co_await count_failure(wc, metrics::names::kBackgroundFlushFailed);
  platform::log::warn(common::common_target(),
                      "[write_stream_context] background writeback close failed, bucket: {}, key: "
                      "{}, {}",
                      wc.bucket, wc.key.get(), rws::error_text(closed.error()));
}

// Waits for the handles one after another and drops their results; the tasks report their own
// failures.
boost::asio::awaitable<void> join_all(std::vector<platform::async::JoinHandle<void>> handles) {
  for (auto& handle : handles) (void)co_await handle.join();
}

bool is_opened(const rws::WriteContext& wc) { return rws::is_status_initial(wc); }

boost::asio::awaitable<void> flush_loop(std::weak_ptr<RandomWriteStreamContext> weak,
                                        std::chrono::milliseconds period,
                                        platform::async::CancellationToken stop,
                                        std::int64_t interval_secs, std::int64_t max_tasks) {
  // The first pass comes one full period after the start, not at once.
  platform::async::Interval interval(platform::time::deadline_after(period), period);
  std::uint64_t cursor = 0;
  while (true) {
    auto step = co_await common::interval_or_stop_select(stop, interval);
    if (step.stopped()) break;
    // Only a weak pointer is kept between passes, so the loop does not prolong the context's life
    // and ends once it is gone.
    auto context = weak.lock();
    if (!context) break;
    platform::log::debug(common::common_target(),
                         "[write_stream_context] time to do background flush");
    co_await flush_pass(std::move(context), interval_secs, max_tasks, cursor);
  }
}

}  // namespace

bool attr_sync_due(const rws::WriteContext& wc) {
  return is_opened(wc) && !wc.busy.load() &&
         !(wc.writeback_close_mode && wc.writeback_close_mark.load() != 0) && !wc.modified.load() &&
         rws::needs_attr_sync(wc);
}

std::optional<std::vector<rws::PartRef>> background_flush(rws::RandomWriteStream& stream,
                                                          std::int64_t interval_secs,
                                                          std::int64_t threshold) {
  const auto& wc = *stream.write_context;
  std::vector<rws::PartRef> collected;
  {
    // Only tried, so the pass does not block its thread behind an edit of the part map; the stream
    // gets another chance next pass.
    std::shared_lock lock(stream.part_map_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    const auto size = wc.size.load();
    // Number of the last part: size 10 with part size 4 gives 3, so parts 1 and 2 qualify. An
    // empty file gives 1, which leaves none. Parts beyond the current end are excluded too.
    const auto parts = size >= 1 ? (size - 1) / wc.part_size + 1 : 1;
    for (const auto& [number, part] : stream.parts)
      if (number < parts) collected.push_back(part);
  }
  if (collected.empty()) return std::nullopt;
  const auto now = nanos_of(rws::Timestamp::now());
  // With an interval of 5 s, a part modified 3 s ago is skipped, one modified 7 s ago must be
  // complete, and one modified 12 s ago is due regardless.
  const auto t1 = now - interval_secs * 1'000'000'000;
  const auto t2 = now - 2 * interval_secs * 1'000'000'000;
  std::vector<rws::PartRef> due;
  for (auto& part : collected) {
    // A part whose state is locked for writing, or whose status is absent, is passed over. The
    // read lock also keeps `modified` and `data` valid for the rest of this iteration.
    auto state = part->state_lock.try_read();
    if (!state || !part->status) continue;
    const auto* modified = std::get_if<rws::PartModified>(&part->status->state);
    if (!modified) continue;
    const auto at = nanos_of(modified->modification.at);
    if (at >= t1) continue;
    if (at < t2) {
      due.push_back(part);
      continue;
    }
    const auto& data = part->status->data;
    auto data_lock = data->lock.try_read();
    if (!data_lock) continue;
    // Adding the two totals measures completeness only while the sets do not overlap; for a part
    // of 8 bytes, covered [0, 6) and zeros [6, 8) reach the threshold.
    if (range_bytes(data->covered) + range_bytes(data->zero_ranges) >= threshold)
      due.push_back(part);
  }
  return due;
}

void writeback_rotation(std::vector<rws::StreamRef>& candidates, std::uint64_t& cursor) {
  std::vector<std::size_t> marked;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i]->write_context->writeback_close_mark.load() != 0) marked.push_back(i);
  // Also protects the modulo below from a zero divisor.
  if (marked.empty()) return;
  auto mark_of = [&](std::size_t i) {
    return static_cast<std::int64_t>(candidates[i]->write_context->writeback_close_mark.load());
  };
  // Equal marks are ordered by stream id, so the turn order does not depend on the order of the
  // snapshot.
  std::stable_sort(marked.begin(), marked.end(), [&](std::size_t a, std::size_t b) {
    if (mark_of(a) != mark_of(b)) return mark_of(a) < mark_of(b);
    return candidates[a]->write_context->stream_id < candidates[b]->write_context->stream_id;
  });
  // With three marked streams, cursor 4 picks the second oldest. Advancing on every pass keeps a
  // close that fails repeatedly from holding the front place.
  const auto picked = marked[cursor % marked.size()];
  ++cursor;
  std::swap(candidates[0], candidates[picked]);
}

boost::asio::awaitable<void> flush_pass(ContextRef context, std::int64_t interval_secs,
                                        std::int64_t max_tasks, std::uint64_t& cursor) {
  std::vector<rws::StreamRef> candidates;
  for (auto& stream : context->stream_snapshot())
    if (!stream->write_context->busy.load()) candidates.push_back(std::move(stream));
  const bool writeback = context->settings().writeback_close_mode;
  // The front place matters because the task budget may run out before later candidates are
  // reached.
  if (writeback) writeback_rotation(candidates, cursor);

  const auto part_size = context->part_size();
  std::vector<platform::async::JoinHandle<void>> tasks;
  std::int64_t count = 0;
  for (auto& stream : candidates) {
    if (count >= max_tasks) break;
    auto wc = stream->write_context;
    if (!is_opened(*wc)) continue;
    // A stream with a deferred close gets just that task in this pass, with no attribute sync or
    // part upload beside it.
    if (writeback && wc->writeback_close_mark.load() != 0) {
      tasks.push_back(platform::async::spawn(writeback_close_task(stream)));
      ++count;
      continue;
    }
    if (attr_sync_due(*wc)) {
      tasks.push_back(platform::async::spawn(attr_sync_task(stream)));
      // An attribute sync uses up budget but does not exclude part uploads of the same stream, so
      // the limit is tested again here.
      if (++count >= max_tasks) break;
    }
    auto due = background_flush(*stream, interval_secs, part_size);
    if (!due || due->empty()) continue;
    for (auto& part : *due) {
      // Read again for each part, since the awaits in this loop give other operations time to
      // start on the stream.
      if (wc->busy.load()) break;
      // Waiting here suspends the whole pass, but without the operation lock, so writers of the
      // stream are not held up by a shortage of permits.
      auto permit = co_await RandomWriteStreamContext::acquire_upload_permit(*wc);
      auto guard = wc->operation_lock.try_read();
      if (!guard) break;
      if (!is_opened(*wc) || wc->busy.load()) break;
      // The read lock keeps out operations that change the stream while the upload is being
      // created. On failure the stream's remaining parts are left for a later pass, and the unused
      // permit is released on leaving the loop.
      auto created = co_await RandomWriteStreamContext::create_multipart_upload(wc);
      if (!created) {
        platform::log::warn(common::common_target(),
                            "[write_stream_context] create_multipart_upload for background flush "
                            "failed, bucket: {}, key: {}, {}",
                            wc->bucket, wc->key.get(), rws::error_text(created.error()));
        break;
      }
      guard.reset();
      // The permit moves into the task, so the upload slot stays taken beyond this iteration.
      tasks.push_back(platform::async::spawn(do_background_flush(std::move(part), std::move(permit),
                                                                 wc->bucket, wc->handles.metrics)));
      if (++count >= max_tasks) break;
    }
  }
  // The stream references and the context are dropped before the wait, so a slow upload does not
  // let this pass keep them alive. The token has to be fetched before the reset. The wait ends
  // with whichever comes first, all tasks joined or the stop.
  candidates.clear();
  auto stop = context->cancel_token();
  context.reset();
  (void)co_await (join_all(std::move(tasks)) || stop.cancelled());
}

void RandomWriteStreamContext::start_background_flush(std::chrono::milliseconds interval,
                                                      platform::async::CancellationToken token,
                                                      std::int64_t max_tasks) {
  // A period under 1 ms or a budget below one task leaves the background flush off.
  if (interval.count() < 1 || max_tasks < 1) return;
  auto client = handles_.client.lock();
  if (!client) return;
  // Idle times count in whole seconds, at least 1: 2500 ms becomes 2 and 300 ms becomes 1. The
  // loop itself still ticks at the exact interval.
  const auto interval_secs =
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(interval).count(), 1);
  auto handle = client->runtime()->spawn(
      flush_loop(weak_from_this(), interval, std::move(token), interval_secs, max_tasks));
  std::lock_guard lock(flush_task_mutex_);
  flush_task_ = std::move(handle);
}

}  // namespace kivnativeclient_core::random_write_stream_context
