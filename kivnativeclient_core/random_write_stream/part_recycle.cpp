/*
 * Takes local data away from parts and returns what it occupied: buffers to their pool, files to
 * the disk, reserved bytes to the write quota. Control runs from a batch of parts through a
 * per-part step under the part's state lock to a detach under the data lock, and only then to the
 * deletion itself. The locks are taken in that order, state before data. Blocking file removal
 * goes to the runtime's blocking pool when a client exists and runs inline otherwise. A file that
 * resists removal is passed, with its reserved bytes, to the context's left-over list if there is
 * one.
 */
#include "kivnativeclient_core/random_write_stream/part_recycle.h"

#include <chrono>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/random_write_stream/leftover_files.h"
#include "kivnativeclient_core/random_write_stream/part_error.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "platform/async/time.h"
#include "platform/log/log.h"
#include "platform/text/os_error.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

constexpr auto kDeleteRetryPause = std::chrono::milliseconds(10);

// One removal on the blocking pool: 0, an errno, or -1 when the task failed.
boost::asio::awaitable<int> remove_on_pool(platform::async::Runtime& runtime, std::string path) {
  // The job owns its path, since it runs on a pool thread apart from this coroutine's frame.
  auto job = [path = std::move(path)] { return remove_part_file(path); };
  const auto handle = runtime.spawn_blocking(std::move(job));
  auto removed = co_await handle.join();
  // Errno values are positive, so -1 cannot be mistaken for one; removal_error_text relies on that
  // sign to choose its wording.
  co_return removed ? *removed : -1;
}

std::string removal_error_text(int error) {
  return error < 0 ? std::string("background task failed") : platform::text::os_error_text(error);
}

boost::asio::awaitable<void> delete_file(FileData file, std::shared_ptr<WriteContext> wc) {
  // The slot is given up before the first suspension, so it comes back early and whether or not
  // the removal succeeds.
  file.slot.reset();
  auto client = wc->client_or_error();
  const auto& leftovers = wc->handles.leftover_files;
  int error = 0;
  if (client) {
    auto& runtime = *(*client)->runtime();
    // Files left from earlier failures get another try on each deletion that has a client, before
    // this file's own.
    if (leftovers) co_await leftovers->retry(runtime);
    // The pause comes only before the second attempt, so a removal that works at once costs no
    // delay. After two failures `error` holds the last one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt > 0) co_await platform::async::sleep(kDeleteRetryPause);
      error = co_await remove_on_pool(runtime, file.path);
      if (error == 0) break;
    }
  } else {
    // Without a client there is no blocking pool, so the calling thread does the removal itself,
    // once and without a pause.
    error = remove_part_file(file.path);
  }
  if (error != 0) {
    co_await count_for_bucket(*wc, "kivclient.delete.file.failed");
    platform::log::error(common::common_target(),
                         "[part_data] try to remove file_path {} failed, bucket {}, key {}, {}",
                         file.path, wc->bucket, wc->key.get(), removal_error_text(error));
    // The file still takes disk space: its bytes stay counted until it is gone.
    if (leftovers) {
      // Path and byte count now belong to the list. Returning here skips the release below, which
      // would give the bytes back while the file still exists.
      leftovers->add(std::move(file.path), file.reserved);
      co_return;
    }
  }
  // The test for a positive count also keeps the cast to unsigned from ever seeing a negative
  // number.
  if (file.reserved > 0 && wc->handles.write_quota)
    wc->handles.write_quota->release(static_cast<std::uint64_t>(file.reserved));
}

// Ends the error path for one part: a failure is logged and dropped, so one part cannot stop the
// others. Front and Invalidate do the same work and differ only in the log text.
boost::asio::awaitable<void> recycle_one(PartRef part, RecycleJob job) {
  auto& wc = *part->write_context;
  KivResult<void> done;
  if (job == RecycleJob::Background)
    done = co_await do_background_recycle(part);
  else
    done = co_await front_recycle(part);
  if (done) co_return;
  const auto text = error_text(done.error());
  if (job == RecycleJob::Invalidate)
    platform::log::error(common::common_target(),
                         "[random_read_write_stream] try to recycle part write stream failed, "
                         "bucket {}, key {}, {}",
                         wc.bucket, wc.key.get(), text);
  else
    platform::log::error(common::common_target(),
                         "[random_read_write_stream] try to recycle part write stream failed, "
                         "bucket {}, key {}, error {}",
                         wc.bucket, wc.key.get(), text);
}

}  // namespace

boost::asio::awaitable<void> delete_local_data(PartInnerData local,
                                               std::shared_ptr<WriteContext> wc) {
  if (auto* memory = std::get_if<MemoryData>(&local)) {
    // A buffer without a pool is simply freed along with `local`.
    if (memory->pool) memory->pool->release(std::move(memory->buffer));
    co_return;
  }
  co_await delete_file(std::move(std::get<FileData>(local)), std::move(wc));
}

boost::asio::awaitable<bool> remove_local_file(std::shared_ptr<PartData> data,
                                               std::shared_ptr<WriteContext> wc) {
  std::optional<PartInnerData> local;
  {
    auto guard = co_await data->lock.write();
    if (!guard) co_return false;
    // Storage and both range sets go in one step under the write lock. Ranges left behind would
    // let check_local_coverage accept bytes that are no longer there.
    local = std::exchange(data->local, std::nullopt);
    data->covered.clear();
    data->zero_ranges.clear();
  }
  // The guard's scope has ended, so woken tasks can take the lock at once, and the slow deletion
  // below holds nobody up. Waiters are woken even if no storage was held.
  data->changed->notify_waiters();
  if (!local) co_return false;
  co_await delete_local_data(std::move(*local), std::move(wc));
  co_return true;
}

// Holds the state lock until the deletion is finished, so the status cannot change under that lock
// in between. A part without a status is an error and also marks the stream failed through
// status_none.
boost::asio::awaitable<KivResult<void>> front_recycle(PartRef part) {
  auto guard = co_await part->state_lock.write();
  if (!guard) co_return fail("PartWriteStream state lock is gone");
  if (!part->status) co_return std::unexpected(status_none(*part->write_context, "front_recycle"));
  co_await remove_local_file(part->status->data, part->write_context);
  // Only Uploaded is reset; a part in another state keeps it, though its local data is gone.
  if (part->status->kind() == PartKind::Uploaded) part->status->state = PartInitial{};
  co_return KivResult<void>{};
}

boost::asio::awaitable<KivResult<void>> do_background_recycle(PartRef part) {
  // A skip returns success, so recycle_one logs nothing for it.
  if (is_status_initial(*part->write_context)) {
    platform::log::debug(common::common_target(),
                         "[random_read_write_stream] do background recycle encounter opened "
                         "status, skip this time");
    co_return KivResult<void>{};
  }
  co_return co_await front_recycle(std::move(part));
}

// Works on a snapshot of the parts, one after the other, and passes over a part whose lock or
// status is gone. Unlike front_recycle it leaves the state alone, and it counts only parts that
// really held storage.
boost::asio::awaitable<std::uint64_t> drop_written_local_copies(StreamRef stream) {
  std::uint64_t dropped = 0;
  for (auto& part : all_parts(*stream)) {
    auto guard = co_await part->state_lock.write();
    if (!guard || !part->status) continue;
    const auto* uploaded = std::get_if<PartUploaded>(&part->status->state);
    if (!uploaded || !uploaded->upload_id.empty()) continue;
    if (co_await remove_local_file(part->status->data, part->write_context)) ++dropped;
  }
  co_return dropped;
}

boost::asio::awaitable<void> recycle_parts(std::shared_ptr<WriteContext> wc,
                                           std::vector<PartRef> parts, RecycleJob job) {
  if (parts.empty()) co_return;
  auto client = wc->client_or_error();
  if (!client) {
    // No runtime to spread over: one after the other.
    for (auto& part : parts) co_await recycle_one(std::move(part), job);
    co_return;
  }
  std::vector<boost::asio::awaitable<void>> jobs;
  jobs.reserve(parts.size());
  // Each coroutine takes its part by value, so the emptied vector entries are not needed while the
  // jobs run.
  for (auto& part : parts) jobs.push_back(recycle_one(std::move(part), job));
  co_await join_part_futures(*(*client)->runtime(), std::move(jobs));
}

}  // namespace kivnativeclient_core::random_write_stream
