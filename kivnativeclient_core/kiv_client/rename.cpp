// Renames of paths, folders and files, built from the backend's renames where
// the service has them and from background copies and deletes elsewhere.
#include <utility>

#include "kivnativeclient_core/common/semaphore.h"
#include "kivnativeclient_core/common/text.h"
#include "kivnativeclient_core/copy_handler.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/kiv_client/race.h"
#include "kivnativeclient_core/kiv_client/rename_tasks.h"
#include "kivnativeclient_core/list_stream/stream.h"
#include "platform/log/log.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
using orv_kiv_sdk::BucketType;

namespace {

constexpr std::string_view kTarget = "kivnativeclient_core::kiv_client";
// Entries of one folder move that run at the same time when the client has no shared copy limit.
constexpr std::size_t kRenameTasks = 10;
constexpr std::int64_t kListPageSize = 1000;
constexpr std::int64_t kListBuffers = 10;

// An empty folder stays empty, since it stands for the top of the bucket. Otherwise "a" becomes
// "a/", which keeps a prefix match on the folder from also taking in keys such as "ab/x"; "a/" is
// left as it is.
void add_slash(std::string& folder) {
  if (!folder.empty() && !folder.ends_with('/')) folder.push_back('/');
}

}  // namespace

// --- Rename of a path.

KivResult<void> KivClient::rename_path(std::string dst_bucket, std::string dst_key,
                                       std::string src_key, bool allow_folder_rename,
                                       std::optional<std::string> src_bucket,
                                       std::optional<RenameOptions> options) {
  return run_blocking(rename_path_body(std::move(dst_bucket), std::move(dst_key),
                                       std::move(src_key), allow_folder_rename,
                                       std::move(src_bucket), std::move(options)));
}

asio::awaitable<KivResult<void>> KivClient::rename_path_body(
    std::string dst_bucket, std::string dst_key, std::string src_key, bool allow_folder_rename,
    std::optional<std::string> src_bucket, std::optional<RenameOptions> options) {
  // The destination bucket is copied, not moved, when no source bucket is given, because it is
  // still needed for the lookup and the rename below.
  std::string source_bucket = src_bucket ? std::move(*src_bucket) : dst_bucket;
  KivResult<std::optional<PathStatus>> found = co_await lookup_async(source_bucket, src_key, false);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->has_value())
    co_return std::unexpected(KivError::client_error_from_string(
        fmt::format("path not found, bucket: {}, key: {}", source_bucket, src_key)));
  const PathStatus source = std::move(**found);

  if (!source.is_file) {
    // The refusal comes after the source lookup, since only the status found there tells a folder
    // from a file. The destination has not been looked up at this point.
    if (!allow_folder_rename)
      co_return std::unexpected(KivError::client_error_with_cause(
          "rename folder is not allowed", orv_kiv_sdk::KivErrorCauseKind::DefaultError, "-3"));
    co_return co_await rename_folder(std::move(dst_bucket), std::move(dst_key),
                                     std::move(source_bucket), std::move(src_key),
                                     std::move(options));
  }

  // A destination that is a directory receives the file under its own name; an
  // empty key is the bucket's top level.
  if (dst_key.empty()) {
    // With the source "a/x.txt", an empty destination becomes "x.txt" and "b/" becomes "b/x.txt".
    // Neither needs a request, as the form of the key already says that it is a directory.
    dst_key = common::base_name(src_key);
  } else if (dst_key.ends_with('/')) {
    dst_key += common::base_name(src_key);
  } else {
    // Without a trailing slash only the service can tell what the key is. If "dir" is a directory,
    // "a/x.txt" goes to "dir/x.txt"; if it is a file or does not exist, the key is used as given.
    // A failed lookup ends the rename, because guessing could put the file in the wrong place.
    KivResult<std::optional<PathStatus>> target = co_await lookup_async(dst_bucket, dst_key, true);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (target->has_value() && !(*target)->is_file) {
      dst_key.push_back('/');
      dst_key += common::base_name(src_key);
    }
  }
  // The etag, size and checksum from the source lookup go along, so that a rename done by copying
  // can be tied to the object that was found.
  co_return co_await rename_file(
      std::move(dst_bucket), std::move(dst_key), std::move(source_bucket), std::move(src_key),
      source.etag, std::move(options), static_cast<std::int64_t>(source.size), source.crc64);
}

// --- Folder rename.

asio::awaitable<KivResult<void>> KivClient::rename_folder(std::string dst_bucket,
                                                          std::string dst_folder,
                                                          std::string src_bucket,
                                                          std::string src_folder,
                                                          std::optional<RenameOptions> options) {
  // An empty source would be the prefix of every key in the bucket, so it is refused before
  // anything is listed or deleted.
  if (src_folder.empty()) co_return std::unexpected(KivError::client_error("src_folder is empty"));
  // This compares the names as given. "a/b" against "a/b/" gets past it and, in an entry-by-entry
  // move, is caught by the same comparison in rename_folder_entries, which receives both names
  // with their slashes.
  if (src_bucket == dst_bucket && src_folder == dst_folder)
    co_return std::unexpected(KivError::client_error("both bucket and folder are same"));
  add_slash(src_folder);
  add_slash(dst_folder);
  RenameOptions o = options ? std::move(*options) : RenameOptions{};
  // The option is dropped without an error for the other backends, which get false.
  const bool recursive_mkdir =
      o.recursive_mkdir && uni_client_->backend_type() == BackendType::OrvaneKiv;

  // Stays empty for a move between buckets, and is handed on in that state to the delete and the
  // parent rebuild.
  std::optional<BucketType> bucket_type;
  if (src_bucket == dst_bucket) {
    KivResult<UniBucketTypeOutput> type = co_await get_bucket_type_async(src_bucket);
    if (!type) co_return std::unexpected(std::move(type.error()));
    bucket_type = type->bucket_type;
    // A hierarchical bucket renames the folder in one request. This branch returns before the
    // entry-wise move, the delete and the parent rebuild, so rebuild_parent has no effect on it.
    if (*bucket_type == BucketType::Hns) {
      KivResult<UniRequestInfo> renamed =
          co_await rename_folder_async(std::move(src_bucket), std::move(src_folder),
                                       std::move(dst_folder), recursive_mkdir, o.forbid_overwrite);
      if (!renamed) co_return std::unexpected(std::move(renamed.error()));
      co_return KivResult<void>{};
    }
  }

  // The source bucket and folder are passed as copies because the delete and the parent rebuild
  // still need them; so is the ACL, which the rebuild uses again.
  KivResult<void> moved = co_await rename_folder_entries(
      std::move(dst_bucket), std::move(dst_folder), src_bucket, src_folder, o.canned_acl, o.sse,
      o.src_sse, o.keep_source_properties, o.forbid_overwrite);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  // The source is deleted only after every entry has been moved without an error. If the delete
  // itself fails, its error is returned and the entries already written to the destination stay
  // there.
  KivResult<void> deleted = co_await delete_folder_entries(
      src_bucket, src_folder, std::move(o.delete_options), true, bucket_type);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  if (o.rebuild_parent)
    co_await rebuild_parent_folder(std::move(src_bucket), std::move(src_folder),
                                   std::move(o.canned_acl), bucket_type);
  co_return KivResult<void>{};
}

// Lists the source folder and starts one task for each entry, bounded by a semaphore, then waits
// for all of them and returns the first error. It only creates entries at the destination:
// use_rename stays false, so objects are copied, and removing the source is left to the caller.
asio::awaitable<KivResult<void>> KivClient::rename_folder_entries(
    std::string dst_bucket, std::string dst_folder, std::string src_bucket, std::string src_folder,
    std::optional<std::string> canned_acl, std::optional<Sse> sse, std::optional<Sse> src_sse,
    bool keep_source_properties, bool forbid_overwrite) {
  // rename_folder has added the slashes already, so "a/b" and "a/b/" meet here as equals. A direct
  // caller who mixes the two spellings gets past this line and is stopped by the prefix test
  // below.
  if (src_bucket == dst_bucket && src_folder == dst_folder)
    co_return std::unexpected(KivError::client_error("both bucket and folder are same"));
  add_slash(src_folder);
  add_slash(dst_folder);
  if (src_bucket == dst_bucket) {
    // Copies made under the source folder would be listed again and then
    // removed with the source by the delete that follows the move.
    if (dst_folder.starts_with(src_folder))
      co_return std::unexpected(KivError::client_error("dst_folder is inside src_folder"));
    // The destination is a parent of the source, or the top of the bucket. Moving "a/" to "" turns
    // "a/a/y" into "a/y", which is inside the source and would be deleted with it. The prefix to
    // look for is "a/" + "a/" = "a/a/"; for "p/q/" to "p/" it is "p/q/" + "q/" = "p/q/q/".
    if (src_folder.starts_with(dst_folder)) {
      // The entries below src_folder + (src_folder without dst_folder) would
      // land inside src_folder.
      std::string clash = src_folder + src_folder.substr(dst_folder.size());
      std::string none;
      // One result is enough to prove a clash, so the listing asks for a single key.
      auto listing = list_objects_async(src_bucket, std::move(clash), 1, none, none, none, false);
      KivResult<UniListObjectsOutput> listed = co_await std::move(listing);
      if (!listed) co_return std::unexpected(std::move(listed.error()));
      if (!listed->objects.empty() || !listed->common_prefixes.empty())
        co_return std::unexpected(
            KivError::client_error("keys of src_folder would land inside src_folder"));
    }
  }

  KivResult<UniBucketTypeOutput> type = co_await get_bucket_type_async(src_bucket);
  if (!type) co_return std::unexpected(std::move(type.error()));
  const bool hns = type->bucket_type == BucketType::Hns;
  // A hierarchical bucket is listed with the delimiter "/" and a flat one without any, in which
  // case the prefix alone brings back the keys of every depth.
  KivResult<std::shared_ptr<ListStream>> opened =
      open_list_stream(src_bucket, src_folder, kListPageSize, hns ? "/" : "", hns, "", "",
                       ListOptions{.list_background_buffer_count = kListBuffers});
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<ListStream> stream = std::move(*opened);

  // The job is filled in completely before the first task starts. The tasks read these fields
  // without a lock, so they must not change once the loop below is running.
  auto job = std::make_shared<RenameJob>();
  job->client = shared_from_this();
  job->dst_bucket = std::move(dst_bucket);
  job->dst_folder = std::move(dst_folder);
  job->src_folder = src_folder;
  job->canned_acl = std::move(canned_acl);
  job->sse = std::move(sse);
  job->src_sse = std::move(src_sse);
  job->forbid_overwrite = forbid_overwrite;
  job->keep_source_properties = keep_source_properties;
  // The client's shared copy limit takes precedence when there is one; otherwise this move gets a
  // semaphore of its own with ten permits.
  auto limit = shared_upload_part_copy_semaphore_ ? shared_upload_part_copy_semaphore_
                                                  : common::new_semaphore(kRenameTasks);

  // Lets a break out of the inner loop end the outer one too, without fetching another batch.
  bool listing = true;
  while (listing && !job->failed()) {
    KivResult<std::optional<ListBatch>> batch = co_await stream->next_batch_async();
    if (!batch) {
      // Stops the started tasks; they are awaited below like after any failure.
      job->store_error(std::move(batch.error()));
      break;
    }
    // An empty optional is the regular end of the listing, not an error.
    if (!batch->has_value()) break;
    for (UniObject& object : (*batch)->objects) {
      // Checked for each entry and not just for each batch, so that a failure does not leave the
      // rest of a long batch to be started.
      if (job->failed()) {
        listing = false;
        break;
      }
      // Waits while all permits are in use, which also holds back the listing: entries are not
      // turned into tasks faster than tasks finish.
      std::optional<platform::async::OwnedPermit> permit = co_await common::acquire_permit(limit);
      if (!permit) {
        job->store_error(KivError::client_error("the copy limit of the client is closed"));
        listing = false;
        break;
      }
      // move_entry and copy_object take the source bucket from the entry itself, so it has to be
      // filled in when the listing left it empty.
      if (object.bucket.empty()) object.bucket = src_bucket;
      // Counted before the ticket exists, because the ticket's destructor counts down, and before
      // the task is spawned, so that the wait below cannot see zero while a task is still to run.
      job->wait_group->add(1);
      RenameTicket ticket(job, std::move(*permit));
      // The ticket moves into the task. From here on the permit and the count are given back when
      // the task ends, even if it is dropped before it runs.
      auto task = kiv_client::rename_listed_object_task(std::move(object), std::move(ticket));
      runtime_->spawn_spread(std::move(task));
    }
  }
  // Reached after success and failure alike. The error is read only after this wait, so a failure
  // of the last running task is still seen, and no task of this move is left writing when the
  // caller goes on to delete or return.
  co_await job->wait_group->wait();
  co_await stream->close_async();
  if (auto error = job->error()) co_return std::unexpected(*error);
  co_return KivResult<void>{};
}

// --- File rename and copies.

asio::awaitable<KivResult<void>> KivClient::rename_file(std::string dst_bucket, std::string dst_key,
                                                        std::string src_bucket, std::string src_key,
                                                        std::string src_etag,
                                                        std::optional<RenameOptions> options,
                                                        std::int64_t src_size,
                                                        std::uint64_t src_crc64) {
  if (src_bucket == dst_bucket && src_key == dst_key)
    co_return std::unexpected(KivError::client_error("both bucket and key are same"));
  RenameOptions o = options ? std::move(*options) : RenameOptions{};
  // Filled in only when the fallback below has asked for the type; otherwise the parent rebuild
  // gets an empty value.
  std::optional<BucketType> bucket_type;
  if (src_bucket != dst_bucket) {
    // Objects cannot be renamed from one bucket to another here, so this case goes straight to
    // copy and delete. The names are copied because the parent rebuild uses them later.
    KivResult<void> moved = co_await copy_then_delete(
        dst_bucket, dst_key, src_bucket, src_key, std::move(src_etag), o.canned_acl, o.sse,
        o.src_sse, src_size, src_crc64, o.keep_source_properties, o.forbid_overwrite);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
  } else {
    const bool recursive_mkdir =
        o.recursive_mkdir && uni_client_->backend_type() == BackendType::OrvaneKiv;
    KivResult<UniRequestInfo> renamed = co_await rename_object_async(
        src_bucket, src_key, dst_key, recursive_mkdir, o.forbid_overwrite);
    if (!renamed) {
      // An error raised on the client's side is no refusal by the service, so it is returned
      // without trying a copy.
      if (renamed.error().is_client()) co_return std::unexpected(std::move(renamed.error()));
      KivResult<UniBucketTypeOutput> type = co_await get_bucket_type_async(src_bucket);
      if (!type) co_return std::unexpected(std::move(type.error()));
      // In a hierarchical bucket the service's answer is final and the rename error is returned.
      // Only a flat bucket goes on to copy and delete.
      if (type->bucket_type == BucketType::Hns)
        co_return std::unexpected(std::move(renamed.error()));
      bucket_type = BucketType::Fns;
      // The copy carries the rename's conditions (forbid-overwrite, the source's
      // etag), so it cannot do what the service refused.
      KivResult<void> moved = co_await copy_then_delete(
          dst_bucket, dst_key, src_bucket, src_key, std::move(src_etag), o.canned_acl, o.sse,
          o.src_sse, src_size, src_crc64, o.keep_source_properties, o.forbid_overwrite);
      if (!moved) {
        // The caller gets the error of the copy and delete, so the log is the only place where the
        // first error, that of the rename, is kept.
        platform::log::warn(kTarget,
                            "rename object in bucket {} from {} to {} failed, {}; copy and "
                            "delete failed too, {}",
                            src_bucket, src_key, dst_key, renamed.error().format_message(),
                            moved.error().format_message());
        co_return std::unexpected(std::move(moved.error()));
      }
    }
  }
  if (o.rebuild_parent)
    co_await rebuild_parent_folder(std::move(src_bucket), std::move(src_key),
                                   std::move(o.canned_acl), bucket_type);
  co_return KivResult<void>{};
}

// Waits for the copy to end before it deletes, so a failed copy leaves the source in place. If the
// delete fails, its error is returned while both keys exist.
asio::awaitable<KivResult<void>> KivClient::copy_then_delete(
    std::string dst_bucket, std::string dst_key, std::string src_bucket, std::string src_key,
    std::string copy_source_if_match, std::optional<std::string> canned_acl, std::optional<Sse> sse,
    std::optional<Sse> src_sse, std::int64_t src_size, std::uint64_t src_crc64,
    bool keep_source_properties, bool forbid_overwrite) {
  KivResult<std::shared_ptr<CopyHandler>> handler = co_await copy_with_handler(
      std::move(dst_bucket), std::move(dst_key), src_bucket, src_key,
      std::move(copy_source_if_match), std::move(canned_acl), std::move(sse), std::move(src_sse),
      src_size, src_crc64, keep_source_properties, forbid_overwrite);
  if (!handler) co_return std::unexpected(std::move(handler.error()));
  KivResult<std::string> copied = co_await copy_handler::wait_copy_result(*handler);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  KivResult<UniRequestInfo> deleted = co_await delete_object_async(
      std::move(src_bucket), std::move(src_key), std::nullopt, std::nullopt, false, std::nullopt);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return KivResult<void>{};
}

// Checks the keys, then starts a copy and returns its handler without waiting for the result. An
// error here means that no copy was started; after a success the caller still has to wait for the
// copy, or abort it and then wait.
asio::awaitable<KivResult<std::shared_ptr<CopyHandler>>> KivClient::copy_with_handler(
    std::string dst_bucket, std::string dst_key, std::string src_bucket, std::string src_key,
    std::string copy_source_if_match, std::optional<std::string> canned_acl, std::optional<Sse> sse,
    std::optional<Sse> src_sse, std::int64_t src_size, std::uint64_t src_crc64,
    bool keep_source_properties, bool forbid_overwrite) {
  if (src_key.empty()) co_return std::unexpected(KivError::client_error("src_key is empty"));
  if (dst_key.empty()) co_return std::unexpected(KivError::client_error("key is empty"));
  if (src_bucket == dst_bucket && src_key == dst_key)
    co_return std::unexpected(KivError::client_error("both bucket and key are same"));
  auto handler = std::make_shared<CopyHandler>(
      CopyRequest{.bucket = std::move(dst_bucket),
                  .key = std::move(dst_key),
                  .src_bucket = std::move(src_bucket),
                  .src_key = std::move(src_key),
                  .copy_source_if_match = std::move(copy_source_if_match),
                  .canned_acl = std::move(canned_acl),
                  .sse = std::move(sse),
                  .src_sse = std::move(src_sse),
                  .size = src_size,
                  .expected_crc64 = src_crc64,
                  .keep_source_properties = keep_source_properties,
                  .forbid_overwrite = forbid_overwrite},
      runtime_, shared_from_this(), shared_upload_part_copy_semaphore_, enable_crc_);
  // The handler has to be owned by a shared_ptr before it is started, since start takes the shared
  // handler and the same one is returned to the caller.
  copy_handler::start(handler, part_sizes_.copy_part_size, max_upload_part_copy_tasks_);
  co_return handler;
}

// An empty result means that the cancellation came first. That drops only the wait: the handler is
// not aborted here, so the caller must keep its own reference to it and stop the copy, as
// copy_object does.
asio::awaitable<std::optional<KivResult<std::string>>> KivClient::copy_or_cancel_select(
    std::shared_ptr<CopyHandler> handler, platform::async::Notified cancel) {
  auto wait = copy_handler::wait_copy_result(std::move(handler));
  co_return co_await operation_or_cancel_select(std::move(wait), std::move(cancel));
}

}  // namespace kivnativeclient_core
