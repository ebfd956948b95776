// The background recycle task: every period (or at once when a local write is
// short of write quota) it aborts replaced and failed streams, takes out
// streams closed long ago, drops old local copies of uploaded parts and, under
// quota pressure, climbs a ladder of stronger steps until two parts' worth of
// quota is free again.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/metrics/names.h"
#include "kivnativeclient_core/random_write_stream/leftover_files.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream_context/background.h"
#include "platform/async/time.h"
#include "platform/log/log.h"
#include "platform/time/saturating.h"

namespace kivnativeclient_core::random_write_stream_context {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Why the wait ended. Stopped ends recycle_loop, and Triggered is what later allows recycle_pass
// to climb the quota ladder.
enum class Wake { Stopped, Ticked, Triggered };

// Stop first, then the tick, then the trigger, when several are ready.
boost::asio::awaitable<Wake> recycle_tick_select(const platform::async::CancellationToken& stop,
                                                 platform::async::Interval& interval,
                                                 platform::async::Notify& trigger) {
  // A token cancelled during the previous pass ends the loop here, without starting another wait.
  if (stop.is_cancelled()) co_return Wake::Stopped;
  auto registration = trigger.registration();
  // The combined wait finishes with the first of the three, and the variant index follows the
  // operand order: 0 for stop, 1 for the tick, 2 for the trigger. Reordering the operands means
  // changing the index tests below.
  auto woken = co_await (stop.cancelled() || interval.tick() || registration.wait());
  // The token is read again because a tick or trigger may win the race just as the stop arrives.
  if (stop.is_cancelled() || woken.index() == 0) co_return Wake::Stopped;
  if (woken.index() == 1) co_return Wake::Ticked;
  co_return Wake::Triggered;
}

// Shared end of the step functions' error paths. The error stops here, so one stream's failure
// does not keep the others in the same pass from being handled. The warning is written even when
// there is no metrics sink.
boost::asio::awaitable<void> count_and_warn(const rws::WriteContext& wc, std::string_view counter,
                                            std::string_view what, const KivError& error) {
  if (wc.handles.metrics) {
    const MetricLabel labels[] = {{"bucket", wc.bucket}};
    co_await wc.handles.metrics->counter(counter, 1, labels);
  }
  platform::log::warn(common::common_target(),
                      "[write_stream_context] {} failed, bucket: {}, key: {}, {}", what, wc.bucket,
                      wc.key.get(), rws::error_text(error));
}

// The constant 0 only gives the step the type that run_all expects; no caller uses a count of
// aborts.
boost::asio::awaitable<std::uint64_t> abort_step(rws::StreamRef stream) {
  auto aborted = co_await rws::background_async_abort(stream);
  if (!aborted)
    co_await count_and_warn(*stream->write_context, metrics::names::kBackgroundRecycleFailed,
                            "background async abort", aborted.error());
  co_return 0;
}

// A failed stream adds 0 to the pass total, so the sum covers only the streams that succeeded.
boost::asio::awaitable<std::uint64_t> routine_step(rws::StreamRef stream, std::int64_t idle) {
  auto count = co_await recycle_uploaded_part_local_cache(stream, idle);
  if (count) co_return *count;
  co_await count_and_warn(*stream->write_context, metrics::names::kBackgroundRecycleFailed,
                          "recycle uploaded part local cache", count.error());
  co_return 0;
}

// Unlike routine_step it takes no idle time, and its failures go to the force-recycle counter.
boost::asio::awaitable<std::uint64_t> force_recycle_step(rws::StreamRef stream) {
  auto count = co_await force_recycle_uploaded_part_local_cache(stream);
  if (count) co_return *count;
  co_await count_and_warn(*stream->write_context, metrics::names::kForceRecycleFailed,
                          "force recycle uploaded part local cache", count.error());
  co_return 0;
}

// Logs its own count because recycle_pass drops the sum of this rung and reads the quota again
// instead.
boost::asio::awaitable<std::uint64_t> force_upload_step(rws::StreamRef stream,
                                                        std::int64_t min_idle,
                                                        std::uint64_t target) {
  auto count = co_await force_upload_part_and_recycle_local_cache(stream, min_idle, target);
  if (!count) {
    co_await count_and_warn(*stream->write_context, metrics::names::kForceRecycleFailed,
                            "force upload part and recycle local cache", count.error());
    co_return 0;
  }
  if (*count != 0)
    platform::log::debug(common::common_target(),
                         "[write_stream_context] force upload part and recycle local cache part "
                         "count: {}",
                         *count);
  co_return *count;
}

// Reports 0 even after a successful close, since the pass judges this rung by the quota and not by
// a count.
boost::asio::awaitable<std::uint64_t> force_close_step(rws::StreamRef stream) {
  auto closed = co_await force_async_close_and_recycle(stream);
  if (!closed)
    co_await count_and_warn(*stream->write_context, metrics::names::kForceRecycleFailed,
                            "force async close and recycle", closed.error());
  co_return 0;
}

// Runs the steps at once and sums their counts.
boost::asio::awaitable<std::uint64_t> run_all(
    std::vector<boost::asio::awaitable<std::uint64_t>> steps) {
  std::vector<platform::async::JoinHandle<std::uint64_t>> handles;
  handles.reserve(steps.size());
  // All steps are spawned before the first join; joining in this loop would run them one after
  // another.
  for (auto& step : steps) handles.push_back(platform::async::spawn(std::move(step)));
  std::uint64_t total = 0;
  // A join without a value adds nothing, and the remaining handles are still awaited. Since the
  // return comes after the last join, a caller that reads the quota next sees the effect of the
  // finished steps.
  for (auto& handle : handles)
    if (auto count = co_await handle.join(); count) total += *count;
  co_return total;
}

// Holds the context weakly so that the task does not keep it alive, and takes a strong reference
// for one pass at a time. The loop ends on a stop or once the context is gone. Each pass is
// awaited before the next wait, so passes of one loop never overlap.
boost::asio::awaitable<void> recycle_loop(std::weak_ptr<RandomWriteStreamContext> weak,
                                          std::chrono::milliseconds period,
                                          platform::async::CancellationToken stop,
                                          std::shared_ptr<platform::async::Notify> trigger,
                                          RecycleSettings settings) {
  // The first tick is set one period ahead rather than at the start of the task.
  platform::async::Interval interval(platform::time::deadline_after(period), period);
  while (true) {
    const auto wake = co_await recycle_tick_select(stop, interval, *trigger);
    if (wake == Wake::Stopped) break;
    auto context = weak.lock();
    if (!context) break;
    if (wake == Wake::Ticked)
      platform::log::debug(common::common_target(),
                           "[write_stream_context] time to do background recycle");
    else
      platform::log::debug(common::common_target(),
                           "[write_stream_context] trigger to do background recycle");
    // The strong reference moves into the pass and is not kept by the loop during the next wait.
    co_await recycle_pass(std::move(context), wake == Wake::Triggered, settings);
  }
}

// Usage equal to the target is enough; only usage above it calls for a further rung.
bool over_target(const QuotaLimiter& quota, std::uint64_t target) { return quota.used() > target; }

}  // namespace

// Highest quota use that still leaves two parts free. A negative part size counts as zero. When
// two parts do not fit, the result is 0 instead of an unsigned wrap: capacity 10 with parts of 8
// needs 16, so the target is 0 and any use at all is over it.
std::uint64_t quota_target(std::uint64_t capacity, std::int64_t part_size) {
  const auto two_parts = 2 * static_cast<std::uint64_t>(std::max<std::int64_t>(part_size, 0));
  return capacity > two_parts ? capacity - two_parts : 0;
}

// False for a missing status or one that is not Closed. The age must be strictly greater than
// secs, down to the nanosecond. With now at 100.5 s and secs 60 the limit is 40: a close at 40.3 s
// counts, one at 40.7 s or exactly 40.5 s does not.
bool is_closed_longer_than(const rws::WriteContext& wc, std::int64_t secs) {
  const auto status = wc.status.load();
  const auto* closed = status ? std::get_if<rws::StatusClosed>(status.get()) : nullptr;
  if (!closed) return false;
  const auto now = rws::Timestamp::now();
  const auto& at = closed->result.closed_at;
  const auto limit = now.secs - secs;
  return at.secs < limit || (at.secs == limit && at.nanos < now.nanos);
}

// Turns a Closed stream into a Detached one and answers whether it is detached. A stream that is
// already Detached gives true without taking the lock. Without secs the age of the close does not
// matter.
bool try_detach_closed(rws::RandomWriteStream& stream, std::optional<std::int64_t> secs) {
  auto& wc = *stream.write_context;
  const auto status = wc.status.load();
  if (!status) return false;
  if (rws::kind_of(*status) == rws::StatusKind::Detached) return true;
  const auto* closed = std::get_if<rws::StatusClosed>(status.get());
  if (!closed) return false;
  // Tries the lock instead of waiting, because recycle_pass calls this with streams_mutex held and
  // a wait here would block other users of the stream map. A held lock means the stream stays for
  // a later pass.
  auto guard = wc.operation_lock.try_write();
  if (!guard) return false;
  if (secs && !is_closed_longer_than(wc, *secs)) return false;
  // The close result is carried over into the new status, and the answer of the replacement itself
  // is returned rather than assumed.
  return rws::replace_status(wc, status, rws::StatusDetached{closed->result});
}

// Decides whether the force-close rung may take a stream. Ended streams qualify at once, whatever
// their idle time. An open one must not be busy, must have been idle for min_idle_secs and must
// hold at least one byte; with a minimum of 1, a 13-byte stream last used 5 seconds ago qualifies.
bool is_recyclable(const rws::WriteContext& wc, std::int64_t min_idle_secs) {
  const auto status = wc.status.load();
  if (!status) return false;
  switch (rws::kind_of(*status)) {
    case rws::StatusKind::Closed:
    case rws::StatusKind::Detached:
    case rws::StatusKind::Failed:
    case rws::StatusKind::Invalid:
      return true;
    case rws::StatusKind::Opened:
      if (wc.busy.load()) return false;
      return rws::Timestamp::now().secs - wc.last_activity.load() >= min_idle_secs &&
             wc.size.load() >= 1;
    case rws::StatusKind::PendingDelete:
      return false;
  }
  return false;
}

// Works from the mildest measure to the strongest. Streams are collected under the map locks, but
// the steps run after those locks are released, on references held in local vectors. A timed pass
// ends after the third stage, while a triggered one may go on to the ladder.
boost::asio::awaitable<void> recycle_pass(ContextRef context, bool triggered,
                                          RecycleSettings settings) {
  co_await context->retry_leftover_files();
  // 1. Streams replaced or failed since the last pass.
  std::vector<rws::StreamRef> invalid;
  {
    std::lock_guard lock(context->invalid_streams_mutex);
    // The streams are moved out and the lock is dropped before any abort is awaited, so other code
    // can add to the map meanwhile; such additions wait for the next pass. The moves leave empty
    // references behind, hence the clear.
    for (auto& [key, stream] : context->invalid_streams) invalid.push_back(std::move(stream));
    context->invalid_streams.clear();
  }
  platform::log::debug(common::common_target(),
                       "[write_stream_context] background recycle found invalid streams number: {}",
                       invalid.size());
  {
    std::vector<boost::asio::awaitable<std::uint64_t>> steps;
    for (auto& stream : invalid) steps.push_back(abort_step(stream));
    co_await run_all(std::move(steps));
  }

  // 2. Finished streams and streams closed long ago leave the map.
  const bool collect = settings.idle_secs >= 1 || triggered;
  std::vector<rws::StreamRef> removed;
  // Filled only when a later stage can use it: the routine stage needs an idle time, the ladder
  // needs a trigger.
  std::vector<rws::StreamRef> candidates;
  std::size_t open = 0;
  {
    std::unique_lock lock(context->streams_mutex);
    for (auto entry = context->streams.begin(); entry != context->streams.end();) {
      auto& stream = entry->second;
      const auto status = stream->write_context->status.load();
      // A stream without a status is treated as Failed, so it leaves the map instead of staying
      // there for good.
      const auto kind = status ? rws::kind_of(*status) : rws::StatusKind::Failed;
      if (kind == rws::StatusKind::Opened || kind == rws::StatusKind::PendingDelete) ++open;
      const bool finished = kind == rws::StatusKind::Detached || kind == rws::StatusKind::Failed ||
                            kind == rws::StatusKind::Invalid;
      // The age test comes first, so the operation lock is tried only for streams that are old
      // enough. A stream whose detach does not succeed stays in the map. With an idle time below
      // 1, Closed streams are not removed here.
      const bool closed_long_ago =
          !finished && settings.idle_secs >= 1 &&
          is_closed_longer_than(*stream->write_context, settings.idle_secs) &&
          try_detach_closed(*stream, settings.idle_secs);
      if (finished || closed_long_ago) {
        // The reference must be moved out before erase destroys the entry. Since erase already
        // returns the next entry, the continue skips the increment.
        removed.push_back(std::move(stream));
        entry = context->streams.erase(entry);
        continue;
      }
      if (collect) candidates.push_back(stream);
      ++entry;
    }
  }
  platform::log::debug(common::common_target(),
                       "[write_stream_context] background recycle found closed too lang streams "
                       "number: {}, opened or pending_delete number: {}",
                       removed.size(), open);
  {
    std::vector<boost::asio::awaitable<std::uint64_t>> steps;
    for (auto& stream : removed) steps.push_back(abort_step(stream));
    co_await run_all(std::move(steps));
  }

  // 3. Local copies of parts uploaded long ago.
  if (settings.idle_secs >= 1) {
    std::vector<boost::asio::awaitable<std::uint64_t>> steps;
    for (auto& stream : candidates) steps.push_back(routine_step(stream, settings.idle_secs));
    if (const auto total = co_await run_all(std::move(steps)); total != 0)
      platform::log::debug(common::common_target(),
                           "[write_stream_context] background recycle uploaded part local cache "
                           "part count: {}",
                           total);
  }

  // 4. The quota ladder, only when a short write asked for it.
  const auto quota = context->handles().write_quota;
  // The ladder needs a quota with a capacity, a trigger and usage above the target. With capacity
  // 64 and a target of 48, usage of 50 starts it and usage of 48 does not.
  if (!quota || quota->capacity() == 0 || !triggered || !over_target(*quota, settings.quota_target))
    co_return;
  // If no candidate has uploaded_part_reads set, the two recycling rungs are skipped and the
  // ladder starts at force close.
  const bool any_reads = std::any_of(candidates.begin(), candidates.end(), [](const auto& stream) {
    return stream->write_context->uploaded_part_reads;
  });
  if (any_reads) {
    platform::log::warn(common::common_target(),
                        "[write_stream_context] need to force recycle uploaded part local cache "
                        "to get write quota!");
    std::vector<boost::asio::awaitable<std::uint64_t>> steps;
    for (auto& stream : candidates) steps.push_back(force_recycle_step(stream));
    if (const auto total = co_await run_all(std::move(steps)); total != 0)
      platform::log::debug(common::common_target(),
                           "[write_stream_context] force recycle uploaded part local cache part "
                           "count: {}",
                           total);
    // The quota is read again before each stronger rung, so uploads start only if dropping local
    // copies freed too little.
    if (over_target(*quota, settings.quota_target)) {
      std::vector<boost::asio::awaitable<std::uint64_t>> uploads;
      for (auto& stream : candidates) {
        // At most ten streams are uploaded in one pass: the first ten in candidate order that have
        // uploaded_part_reads set and pass the status check.
        if (uploads.size() >= 10) break;
        if (stream->write_context->uploaded_part_reads &&
            rws::is_status_initial(*stream->write_context))
          uploads.push_back(
              force_upload_step(stream, settings.min_force_idle_secs, settings.quota_target));
      }
      co_await run_all(std::move(uploads));
    }
  }
  if (over_target(*quota, settings.quota_target)) {
    if (any_reads)
      platform::log::warn(
          common::common_target(),
          "[write_stream_context] uploaded part cache reclamation left insufficient "
          "quota headroom, fallback to force close!");
    else
      platform::log::warn(common::common_target(),
                          "[write_stream_context] need to force close to get write quota!");
    std::vector<boost::asio::awaitable<std::uint64_t>> closes;
    for (auto& stream : candidates) {
      // The cap of ten counts chosen streams, not those looked at, so unsuitable candidates do not
      // use it up.
      if (closes.size() >= 10) break;
      // Eligibility is judged now, as a candidate may have become busy or changed status since it
      // was collected. The limit is the shorter-term force idle setting, not idle_secs.
      if (is_recyclable(*stream->write_context, settings.min_force_idle_secs))
        closes.push_back(force_close_step(stream));
    }
    co_await run_all(std::move(closes));
  }
  // The last reading only reports the shortfall; the pass does not start the ladder over.
  if (over_target(*quota, settings.quota_target)) {
    platform::log::warn(common::common_target(),
                        "[write_stream_context] write quota headroom remains below two parts after "
                        "force recycle, quota_reserved={}, quota_reserved_target={}",
                        quota->used(), settings.quota_target);
    if (const auto& metrics = context->handles().metrics)
      co_await metrics->counter(metrics::names::kForceRecycleWarning, 1, {});
  }
}

void RandomWriteStreamContext::start_background_recycle(std::chrono::milliseconds interval,
                                                        platform::async::CancellationToken token,
                                                        std::chrono::seconds idle,
                                                        std::chrono::seconds min_force_idle) {
  // An interval below one millisecond switches the task off.
  if (interval.count() < 1) return;
  auto client = handles_.client.lock();
  if (!client) return;
  // Without a quota the capacity counts as 0 and so does the target, which has no effect because
  // recycle_pass skips the ladder when there is no quota.
  RecycleSettings settings{idle.count(), min_force_idle.count(),
                           quota_target(handles_.write_quota ? handles_.write_quota->capacity() : 0,
                                        settings_.part_size)};
  auto handle = client->runtime()->spawn(
      recycle_loop(weak_from_this(), interval, std::move(token), recycle_trigger_, settings));
  std::lock_guard lock(recycle_task_mutex_);
  recycle_task_ = std::move(handle);
}

}  // namespace kivnativeclient_core::random_write_stream_context
