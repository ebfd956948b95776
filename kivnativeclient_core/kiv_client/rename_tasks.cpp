/*
 * Moves single entries of a folder to their destination and reports the outcome through the job
 * they share. Each task owns a ticket and hands the entry to move_entry, or writes a marker
 * directly; depending on the key and the job, the entry becomes a marker write, a rename or a
 * copy. Failures go into the job's error slot, which also wakes the tasks that wait on the
 * cancellation. A task registers for that notice before it checks for an error. The ticket's
 * destructor returns the permit and counts the wait group down.
 */
#include "kivnativeclient_core/kiv_client/rename_tasks.h"

#include <utility>

#include "kivnativeclient_core/common/text.h"
#include "kivnativeclient_core/copy_handler.h"
#include "kivnativeclient_core/kiv_client/client.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
using platform::async::OwnedPermit;

// The exchange succeeds only while the slot is empty, so a second error leaves the first in place.
// The error is stored before the notice goes out, so a task woken by it finds the job failed.
void RenameJob::store_error(KivError error) {
  std::shared_ptr<const KivError> empty;
  error_.compare_exchange(empty, std::make_shared<const KivError>(std::move(error)));
  cancel.notify_waiters();
}

RenameTicket::RenameTicket(std::shared_ptr<RenameJob> job, OwnedPermit permit)
    : job_(std::move(job)), permit_(std::move(permit)) {}

// Moving empties the other ticket's job pointer, and its destructor then returns at once. So the
// permit and the count are given back once, however often a ticket is moved.
RenameTicket::RenameTicket(RenameTicket&& other) noexcept
    : job_(std::move(other.job_)), permit_(std::move(other.permit_)), finished_(other.finished_) {}

// The order matters: the error is stored and the permit released before the count goes down,
// because whoever waits for the group reads the error as soon as the count reaches zero.
RenameTicket::~RenameTicket() {
  if (!job_) return;
  if (!finished_) job_->store_error(KivError::client_error("a rename task ended unfinished"));
  permit_.release();
  (void)job_->wait_group->done();
}

namespace kiv_client {

namespace {

WriteOptions marker_options(const RenameJob& job) {
  WriteOptions options;
  options.canned_acl = job.canned_acl;
  options.sse = job.sse;
  options.forbid_overwrite = job.forbid_overwrite;
  return options;
}

// Writes one directory marker raced against the move's cancellation.
asio::awaitable<void> write_marker(std::shared_ptr<RenameJob> job, std::string dst_key,
                                   platform::async::Notified cancel) {
  auto raced = job->client->put_or_cancel_select(job->dst_bucket, std::move(dst_key),
                                                 marker_options(*job), std::move(cancel));
  std::optional<KivResult<UniPutObjectOutput>> put = co_await std::move(raced);
  // An empty result means that the write was cancelled. The job has failed already in that case,
  // so there is nothing to store.
  if (put && !*put) job->store_error(std::move(put->error()));
}

asio::awaitable<void> copy_object(std::shared_ptr<RenameJob> job, UniObject object,
                                  std::string dst_key, platform::async::Notified cancel) {
  // The job's fields are copied, as other tasks use them too. The etag from the listing goes along
  // as the condition on the source.
  auto starting = job->client->copy_with_handler(
      job->dst_bucket, std::move(dst_key), object.bucket, object.key, object.etag, job->canned_acl,
      job->sse, job->src_sse, object.size, object.crc64, job->keep_source_properties,
      job->forbid_overwrite);
  KivResult<std::shared_ptr<CopyHandler>> handler = co_await std::move(starting);
  if (!handler) {
    job->store_error(std::move(handler.error()));
    co_return;
  }
  auto raced = job->client->copy_or_cancel_select(*handler, std::move(cancel));
  std::optional<KivResult<std::string>> copied = co_await std::move(raced);
  if (copied) {
    if (!*copied) job->store_error(std::move(copied->error()));
    co_return;
  }
  // Cancelled: stop the copy and let it end, so that nothing of this move is
  // still writing once the move returns.
  co_await copy_handler::abort_copy_upload(*handler);
  auto ending = copy_handler::wait_copy_result(*handler);
  (void)co_await std::move(ending);
}

asio::awaitable<void> rename_object(std::shared_ptr<RenameJob> job, UniObject object,
                                    std::string dst_key) {
  // The job's destination bucket serves as the source bucket too; move_entry comes here only when
  // the two are equal. The rename takes no cancellation notice and runs to its end.
  auto renaming = job->client->rename_object_async(job->dst_bucket, object.key, std::move(dst_key),
                                                   false, job->forbid_overwrite);
  KivResult<UniRequestInfo> renamed = co_await std::move(renaming);
  if (!renamed) job->store_error(std::move(renamed.error()));
}

// A marker or an object, the common work of the listed and walked tasks.
asio::awaitable<void> move_entry(UniObject object, std::shared_ptr<RenameJob> job) {
  // Registered before the error slot is read, so a failure stored in between
  // still cancels this entry.
  platform::async::Notified cancel = job->cancel.registration();
  if (job->failed()) co_return;
  std::string dst_key = rename_destination_key(job->dst_folder, job->src_folder, object.key);
  // The slash is tested first, so a marker is written anew even when the job allows renames.
  if (object.key.ends_with('/')) {
    // Moving the folder "a/" to the top of a bucket leaves nothing of its own marker's key, and an
    // empty key cannot be written.
    if (dst_key.empty()) co_return;
    co_await write_marker(job, std::move(dst_key), std::move(cancel));
  } else if (job->use_rename && object.bucket == job->dst_bucket) {
    co_await rename_object(job, std::move(object), std::move(dst_key));
  } else {
    co_await copy_object(job, std::move(object), std::move(dst_key), std::move(cancel));
  }
}

}  // namespace

// With "c/" and "a/", the key "a/b/x.txt" becomes "c/b/x.txt", while "z/q", which is outside the
// source folder, becomes "c/z/q".
std::string rename_destination_key(std::string_view dst_folder, std::string_view src_folder,
                                   std::string_view key) {
  return std::string(dst_folder) + common::strip_prefix(src_folder, key);
}

// If move_entry throws, finish is not reached and the ticket's destructor stores an error. An
// entry that failed or was cancelled still counts as finished, since the job already holds the
// error.
asio::awaitable<void> rename_listed_object_task(UniObject object, RenameTicket ticket) {
  co_await move_entry(std::move(object), ticket.job());
  ticket.finish();
}

asio::awaitable<void> rename_walked_object_task(UniObject object, RenameTicket ticket) {
  co_await move_entry(std::move(object), ticket.job());
  ticket.finish();
}

asio::awaitable<void> rename_marker_task(std::string prefix, RenameTicket ticket) {
  // The reference points into the ticket, which lives in this coroutine's frame until the task
  // ends.
  const auto& job = ticket.job();
  platform::async::Notified cancel = job->cancel.registration();
  if (!job->failed()) {
    std::string dst_key = rename_destination_key(job->dst_folder, job->src_folder, prefix);
    if (!dst_key.empty()) co_await write_marker(job, std::move(dst_key), std::move(cancel));
  }
  ticket.finish();
}

}  // namespace kiv_client
}  // namespace kivnativeclient_core
