// The folder delete: an empty folder's marker alone, a hierarchical bucket's
// folder in one recursive request, or a flat bucket's folder listed page by page
// and deleted in batches whose throttled keys are retried.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "kivnativeclient_core/delete_options.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/list_stream/stream.h"
#include "platform/async/time.h"
#include "platform/text/debug.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;

namespace {

// The page queue of a flat folder delete: listing runs this far ahead of deleting.
constexpr std::int64_t kDeleteListBufferCount = 10;

// Keeps just the outcome of a single-object delete: the error is copied and the request details
// are dropped.
KivResult<void> as_void(const KivResult<UniRequestInfo>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

// Blocking entry: run_blocking drives the coroutine to its end, and the arguments are moved into
// it so that it owns them.
KivResult<void> KivClient::delete_folder_with_options(std::string bucket, std::string key,
                                                      bool recursive,
                                                      std::optional<PathOptions> options) {
  return run_blocking(delete_folder_with_options_body(std::move(bucket), std::move(key), recursive,
                                                      std::move(options)));
}

asio::awaitable<KivResult<void>> KivClient::delete_folder_with_options_body(
    std::string bucket, std::string key, bool recursive, std::optional<PathOptions> options) {
  auto deleting = delete_folder(std::move(bucket), std::move(key), std::move(options), recursive);
  KivResult<void> deleted = co_await std::move(deleting);
  co_return deleted;
}

// Deletes the entries first and rebuilds the parent afterwards, so a failed delete returns before
// any marker is written. Without options there is no rebuild and the delete settings take their
// defaults.
asio::awaitable<KivResult<void>> KivClient::delete_folder(std::string bucket, std::string key,
                                                          std::optional<PathOptions> options,
                                                          bool recursive) {
  if (!options) {
    auto deleting = delete_folder_entries(std::move(bucket), std::move(key), std::nullopt,
                                          recursive, std::nullopt);
    KivResult<void> deleted = co_await std::move(deleting);
    co_return deleted;
  }
  // Bucket and key are copied here, not moved, because the rebuild below needs them again. Moving
  // delete_options out leaves rebuild_parent and canned_acl in options usable.
  auto deleting = delete_folder_entries(bucket, key, std::move(options->delete_options), recursive,
                                        std::nullopt);
  KivResult<void> deleted = co_await std::move(deleting);
  if (!deleted) co_return deleted;
  if (options->rebuild_parent) {
    auto rebuilding = rebuild_parent_folder(std::move(bucket), std::move(key),
                                            std::move(options->canned_acl), std::nullopt);
    co_await std::move(rebuilding);
  }
  co_return KivResult<void>{};
}

// An unset bucket_type means "ask the backend", which happens on the recursive path alone; the
// non-recursive path works without the type.
asio::awaitable<KivResult<void>> KivClient::delete_folder_entries(
    std::string bucket, std::string key, std::optional<DeleteOptions> delete_options,
    bool recursive, std::optional<orv_kiv_sdk::BucketType> bucket_type) {
  // The slash ends the prefix at the folder's border: "d" becomes "d/", which does not match a
  // sibling "d0". An empty key stays empty and so matches the whole bucket.
  if (!key.empty() && !key.ends_with('/')) key.push_back('/');
  if (!recursive) {
    // The empty key is the whole bucket: only a recursive delete may empty it.
    if (key.empty()) co_return orv_kiv_sdk::fail("cannot delete root folder");
    // Two entries are enough to tell an empty folder from a used one: the marker and one thing
    // more. The "/" delimiter folds nested folders into common_prefixes, which is why both lists
    // are checked below.
    auto listing = list_objects_async(bucket, key, 2, "/", "", "", false);
    KivResult<UniListObjectsOutput> page = co_await std::move(listing);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // The key comparison matters when a folder has no marker: a lone "a/b/c" is also one object,
    // but it is content and not the marker "a/b/".
    const bool only_marker = page->objects.size() == 1 && page->common_prefixes.empty() &&
                             !page->is_truncated && page->objects.front().key == key;
    const bool nothing = page->objects.empty() && page->common_prefixes.empty();
    if (!nothing && !only_marker) co_return orv_kiv_sdk::fail("cannot delete not empty folder");
    // The delete is sent even when the listing was empty, so a folder that does not exist takes
    // the same path as one with a bare marker.
    auto deleting = delete_object_async(std::move(bucket), std::move(key), std::nullopt,
                                        std::nullopt, false, std::nullopt);
    KivResult<UniRequestInfo> deleted = co_await std::move(deleting);
    co_return as_void(deleted);
  }

  if (!bucket_type) {
    auto asking = get_bucket_type_async(bucket);
    KivResult<UniBucketTypeOutput> answered = co_await std::move(asking);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    bucket_type = answered->bucket_type;
  }
  // The backend removes the whole tree on this one request, so nothing is listed here. Any other
  // bucket type goes on to the listing below.
  if (*bucket_type == orv_kiv_sdk::BucketType::Hns) {
    auto deleting = delete_object_async(std::move(bucket), std::move(key), std::nullopt,
                                        std::nullopt, true, std::nullopt);
    KivResult<UniRequestInfo> deleted = co_await std::move(deleting);
    co_return as_void(deleted);
  }

  // Normalizing comes before the cast below, since a negative batch size would turn into a huge
  // unsigned one.
  const DeleteOptions options = delete_options
                                    ? delete_options::normalize(std::move(*delete_options))
                                    : DeleteOptions::default_value();
  const auto batch_size = static_cast<std::size_t>(options.delete_all_batch_size);
  ListOptions list_options;
  list_options.list_background_buffer_count = kDeleteListBufferCount;
  // The listing uses no delimiter, so keys at every depth arrive as plain objects, the folder's
  // own marker included.
  auto opened =
      open_list_stream(bucket, key, options.delete_list_max_keys, "", false, "", "", list_options);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<ListStream> stream = std::move(*opened);
  while (true) {
    auto fetching = stream->next_batch_async();
    KivResult<std::optional<ListBatch>> next = co_await std::move(fetching);
    // A failed listing drops the stream, which stops its producer.
    if (!next) co_return std::unexpected(std::move(next.error()));
    // An empty optional marks the regular end of the listing, as opposed to the error handled
    // above.
    if (!next->has_value()) break;
    std::vector<UniObject>& objects = (*next)->objects;
    std::vector<std::string> keys;
    keys.reserve(std::min(batch_size, objects.size()));
    // A batch is sent when it is full or when the page ends, so it never spans two pages. A page
    // of 250 keys with a batch size of 100 goes out as 100, 100 and 50.
    for (std::size_t i = 0; i < objects.size(); ++i) {
      keys.push_back(std::move(objects[i].key));
      const bool page_end = i + 1 == objects.size();
      if (keys.size() < batch_size && !page_end) continue;
      auto sending = delete_keys_with_retry(bucket, std::move(keys), options);
      KivResult<void> sent = co_await std::move(sending);
      // The first failed batch ends the delete. The stream is closed first because it may still be
      // listing ahead; keys of earlier batches stay deleted.
      if (!sent) {
        auto closing = stream->close_async();
        co_await std::move(closing);
        co_return sent;
      }
      // The vector was moved into the request, so it is replaced before reuse, with room for no
      // more than what is left of the page.
      keys = {};
      if (!page_end) keys.reserve(std::min(batch_size, objects.size() - i - 1));
    }
  }
  auto closing = stream->close_async();
  co_await std::move(closing);
  co_return KivResult<void>{};
}

// Sends the keys as one request, then repeats it with just the keys that the answer reports as
// failed, until none is left, a failure is final or the attempts run out.
asio::awaitable<KivResult<void>> KivClient::delete_keys_with_retry(std::string bucket,
                                                                   std::vector<std::string> keys,
                                                                   DeleteOptions options) {
  if (keys.empty()) co_return KivResult<void>{};
  // The same failure can carry different codes on different backends, so the set is chosen by
  // backend type.
  const auto retryable =
      delete_options::retryable_codes_for_backend(options, uni_client_->backend_type());
  // Counts requests, not retries: 3 retries give 4 attempts, while 0 or a negative count gives 1.
  // The largest value is kept as it is, since adding 1 would overflow.
  std::int64_t attempts = 1;
  if (options.native_retry_count > 0) {
    attempts = options.native_retry_count < std::numeric_limits<std::int64_t>::max()
                   ? options.native_retry_count + 1
                   : options.native_retry_count;
  }
  while (true) {
    auto sending = delete_multi_objects_async(bucket, std::move(keys));
    KivResult<UniDeleteMultiObjectsOutput> answer = co_await std::move(sending);
    // A request that fails as a whole is returned at once; the retries here are for single keys
    // within an answer.
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->errors.empty()) co_return KivResult<void>{};
    std::vector<std::string> failed;
    failed.reserve(answer->errors.size());
    for (auto& entry : answer->errors) {
      // One code outside the set ends everything, even if retryable keys were collected before it.
      // This entry's key has not been moved yet, so the message can still name it.
      if (!retryable.contains(entry.code)) {
        co_return std::unexpected(KivError::client_error_from_string(
            fmt::format("delete key failed, key: {}, code: {}, message: {}", entry.key, entry.code,
                        entry.message)));
      }
      failed.push_back(std::move(entry.key));
    }
    // Narrowing comes before the attempt check, so the final message names the keys still failing
    // and not the whole batch.
    keys = std::move(failed);
    // Checked before the pause, so there is no useless wait after the last attempt.
    if (--attempts <= 0) break;
    if (options.retry_interval_millis > 0) {
      // A pause past the clock's range saturates in the sleep.
      auto pausing =
          platform::async::sleep(std::chrono::milliseconds(options.retry_interval_millis));
      co_await std::move(pausing);
    }
  }
  co_return std::unexpected(KivError::client_error_from_string(
      fmt::format("delete keys failed, keys: {}", platform::text::debug_list(keys))));
}

}  // namespace kivnativeclient_core
