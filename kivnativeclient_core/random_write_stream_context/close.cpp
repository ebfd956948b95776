// The context's close, run by the client's shutdown: no stream opens any more,
// the background tasks end, replaced, failed and pending-delete streams are
// aborted and every other stream is flushed one last time and invalidated.
#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::random_write_stream_context {

namespace {

// Picks the operation and the warning text. Both abort values run the same async_abort and differ
// only in what is logged.
enum class CloseStep { AbortInvalid, AbortPendingDelete, CloseAndInvalidate };

// The stream comes by value, so the coroutine frame keeps it alive while `wc` refers into it
// across the await. A failure ends in a warning, so one stream cannot stop the others.
boost::asio::awaitable<void> close_one(rws::StreamRef stream, CloseStep step) {
  const auto& wc = *stream->write_context;
  auto done = step == CloseStep::CloseAndInvalidate ? co_await rws::async_close_and_invalid(stream)
                                                    : co_await rws::async_abort(stream);
  if (done) co_return;
  const auto text = rws::error_text(done.error());
  switch (step) {
    case CloseStep::AbortInvalid:
      platform::log::warn(common::common_target(),
                          "[write_stream_context] async abort failed, bucket: {}, key: {}, {}",
                          wc.bucket, wc.key.get(), text);
      break;
    case CloseStep::AbortPendingDelete:
      platform::log::warn(
          common::common_target(),
          "[write_stream_context] async abort for pending delete failed, bucket: {}, "
          "key: {}, {}",
          wc.bucket, wc.key.get(), text);
      break;
    case CloseStep::CloseAndInvalidate:
      platform::log::warn(
          common::common_target(),
          "[write_stream_context] async close and invalid failed, bucket: {}, key: {}, {}",
          wc.bucket, wc.key.get(), text);
      break;
  }
}

// Runs the steps of all streams at once and waits for all of them.
boost::asio::awaitable<void> close_all(std::vector<std::pair<rws::StreamRef, CloseStep>> work) {
  std::vector<platform::async::JoinHandle<void>> handles;
  handles.reserve(work.size());
  // Each reference is moved into its task, so a caller that needs the streams afterwards must copy
  // them first.
  for (auto& [stream, step] : work)
    handles.push_back(platform::async::spawn(close_one(std::move(stream), step)));
  for (auto& handle : handles) (void)co_await handle.join();
}

}  // namespace

boost::asio::awaitable<void> RandomWriteStreamContext::close() {
  bool expected = false;
  // Only the call that turns false into true goes on. A second call returns at once, even while
  // the first is still working.
  if (!closed_.compare_exchange_strong(expected, true)) co_return;
  cancel_.cancel();

  std::vector<std::pair<rws::StreamRef, CloseStep>> aborts;
  {
    // The map is emptied into a local list so that the mutex is released before the first
    // co_await.
    std::lock_guard lock(invalid_streams_mutex);
    for (auto& [key, stream] : invalid_streams)
      aborts.emplace_back(std::move(stream), CloseStep::AbortInvalid);
    invalid_streams.clear();
  }
  co_await close_all(std::move(aborts));

  std::vector<std::pair<rws::StreamRef, CloseStep>> closes;
  {
    std::unique_lock lock(streams_mutex);
    for (auto& [identity, stream] : streams) {
      // A stream without a status takes the ordinary close.
      const auto status = stream->write_context->status.load();
      const bool pending_delete = status && rws::kind_of(*status) == rws::StatusKind::PendingDelete;
      closes.emplace_back(std::move(stream), pending_delete ? CloseStep::AbortPendingDelete
                                                            : CloseStep::CloseAndInvalidate);
    }
    // From here on the hooks find no entry for these streams, so a failure during the close does
    // not move them to `invalid_streams`.
    streams.clear();
  }
  std::vector<rws::StreamRef> closed_streams;
  // Copied because close_all moves its list away, while the final statuses are read after it.
  for (const auto& [stream, step] : closes) closed_streams.push_back(stream);
  co_await close_all(std::move(closes));
  // A stream whose last flush failed keeps its local data and ends Failed.
  for (const auto& stream : closed_streams) {
    const auto status = stream->write_context->status.load();
    if (status && rws::kind_of(*status) == rws::StatusKind::Failed) kept_local_data_.store(true);
  }

  std::optional<platform::async::JoinHandle<void>> flush;
  {
    std::lock_guard lock(flush_task_mutex_);
    // The exchange leaves nullopt behind; a plain move would leave the optional engaged with a
    // moved-from handle. The join then runs outside the lock.
    flush = std::exchange(flush_task_, std::nullopt);
  }
  if (flush) (void)co_await flush->join();
  std::optional<platform::async::JoinHandle<void>> recycle;
  {
    std::lock_guard lock(recycle_task_mutex_);
    recycle = std::exchange(recycle_task_, std::nullopt);
  }
  if (recycle) (void)co_await recycle->join();
  // Last, so that part files whose deletion failed during the steps above get another try.
  co_await retry_leftover_files();
}

}  // namespace kivnativeclient_core::random_write_stream_context
