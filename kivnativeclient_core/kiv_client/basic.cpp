// The operation frame of the core client: one backend call per asynchronous
// operation, timed and recorded under its action label, with blocking entries
// for the JNI layer; and client close.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "kivnativeclient_core/common/tracing_log.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/kiv_client/race.h"
#include "kivnativeclient_core/metrics/record.h"
#include "platform/async/time.h"
#include "platform/log/log.h"
#include "platform/time/saturating.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Used when the caller of close_async gives no limit. It equals 365 days of 86400 seconds, so a
// close without a limit still ends in a timed wait and shares one code path with the limited one.
constexpr std::uint64_t kDefaultCloseTimeoutSecs = 31536000;

// Wall-clock time in milliseconds since the system clock's epoch. The cast drops the fraction, so
// 1.9999 seconds after the epoch gives 1999.
std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fits the single optional buffer of the blocking entries to the chunk list that the buffer
// uploads take. No buffer stays "no content", while a present but empty buffer becomes a list
// holding one empty chunk, so the two cases remain distinct for the backend.
ByteChunks one_chunk(std::optional<platform::bytes::Bytes> chunk) {
  if (!chunk) return std::nullopt;
  std::vector<platform::bytes::Bytes> chunks;
  // Moved in with push_back because a braced initializer list would copy the chunk.
  chunks.push_back(std::move(*chunk));
  return chunks;
}

}  // namespace

// Frame for operations recorded without a byte count. The strings are taken by value so that they
// live in the coroutine frame across both awaits; the action is only a view, so its text must
// outlive the operation, which the string literals passed here do. The template body sits in this
// source file, so other sources cannot instantiate it from the header alone.
template <class T>
asio::awaitable<KivResult<T>> KivClient::request(std::string_view action, std::string bucket,
                                                 std::optional<std::string> key, UniTask<T> call) {
  // A refused operation returns before the backend call is awaited and before the clock is read,
  // so it leaves no entry in the request metrics.
  if (auto refused = refuse_if_shut_down()) co_return std::unexpected(std::move(*refused));
  const auto start = now_millis();
  // A backend error arrives here as a value, not as an early return, so failed calls reach the
  // recording below just as successful ones do.
  KivResult<T> result = co_await std::move(call);
  // Recording is awaited, so the caller sees the result only after this step is done. An operation
  // without a key passes nullopt, which differs from an empty key. The outcome is read from the
  // result before co_return hands it over.
  co_await metrics::record_request(*metrics_, action, bucket, start,
                                   key ? std::optional<std::string_view>(*key) : std::nullopt,
                                   metrics::outcome_of(result));
  co_return result;
}

// Same frame as request, for uploads that carry content: it also records a byte count, and it
// needs a key because each of its users writes to one object.
template <class T>
asio::awaitable<KivResult<T>> KivClient::transfer(std::string_view action, std::string bucket,
                                                  std::string key, std::int64_t size,
                                                  UniTask<T> call) {
  if (auto refused = refuse_if_shut_down()) co_return std::unexpected(std::move(*refused));
  const auto start = now_millis();
  KivResult<T> result = co_await std::move(call);
  // The size is the content length the caller declared, not a count of bytes sent. It is handed
  // over for failed uploads too, together with their outcome, and the direction is fixed to Write,
  // so a download must not go through this frame.
  co_await metrics::record_request_with_traffic(*metrics_, action, bucket, start, size,
                                                common::Direction::Write, key,
                                                metrics::outcome_of(result));
  co_return result;
}

// --- Metadata and reads.

KivResult<UniHeadObjectOutput> KivClient::head_object(std::string bucket, std::string key,
                                                      std::optional<Sse> sse) {
  // Goes through a body coroutine of its own because the blocking form has no version parameter.
  return run_blocking(head_object_body(std::move(bucket), std::move(key), std::move(sse)));
}

// Fills in "no version" and forwards. The extra coroutine owns the strings until the inner
// operation has finished.
asio::awaitable<KivResult<UniHeadObjectOutput>> KivClient::head_object_body(
    std::string bucket, std::string key, std::optional<Sse> sse) {
  co_return co_await head_object_async(std::move(bucket), std::move(key), std::nullopt,
                                       std::move(sse));
}

// The form with a version id. The version goes to the backend but not into the metrics record,
// which holds bucket and key only.
asio::awaitable<KivResult<UniHeadObjectOutput>> KivClient::head_object_async(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<Sse> sse) {
  // The pattern of the operations below: the backend call is built in a statement of its own with
  // bucket and key passed as lvalues, and only then are both moved into the frame. Joined into one
  // expression, the order of argument evaluation would be unspecified, and the call could see
  // strings already moved from.
  auto call = uni_client_->head_object(bucket, key, std::move(version_id), std::move(sse));
  co_return co_await request("head_object", std::move(bucket), std::move(key), std::move(call));
}

// Runs in the request frame, not the transfer frame, so no byte count is recorded at this point
// even though the operation reads object content.
asio::awaitable<KivResult<UniGetObjectOutput>> KivClient::get_object_async(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, std::optional<std::string> range, std::optional<Sse> sse) {
  // The client's shared rate limiter goes along with the call, as it does for the uploads, so
  // reads and writes are handed the same limiter object. Metadata calls do not receive it.
  auto call = uni_client_->get_object(bucket, key, std::move(version_id), std::move(if_match),
                                      std::move(range), rate_limiter_, std::move(sse));
  co_return co_await request("get_object", std::move(bucket), std::move(key), std::move(call));
}

KivResult<UniGetFileStatusOutput> KivClient::get_file_status(std::string bucket, std::string key) {
  // The async form takes the same arguments here, so it can be run directly with no adapting
  // coroutine between.
  return run_blocking(get_file_status_async(std::move(bucket), std::move(key)));
}

// Recorded under a label of its own, separate from head_object, so the two kinds of lookup can be
// told apart in the metrics.
asio::awaitable<KivResult<UniGetFileStatusOutput>> KivClient::get_file_status_async(
    std::string bucket, std::string key) {
  auto call = uni_client_->get_file_status(bucket, key);
  co_return co_await request("get_file_status", std::move(bucket), std::move(key), std::move(call));
}

KivResult<UniHeadBucketOutput> KivClient::head_bucket(std::string bucket) {
  return run_blocking(head_bucket_async(std::move(bucket)));
}

// A bucket operation has no object key and passes nullopt to the frame. The bucket is still copied
// into the backend call first, because the frame takes the original.
asio::awaitable<KivResult<UniHeadBucketOutput>> KivClient::head_bucket_async(std::string bucket) {
  auto call = uni_client_->head_bucket(bucket);
  co_return co_await request("head_bucket", std::move(bucket), std::nullopt, std::move(call));
}

KivResult<UniBucketTypeOutput> KivClient::get_bucket_type(std::string bucket) {
  return run_blocking(get_bucket_type_async(std::move(bucket)));
}

asio::awaitable<KivResult<UniBucketTypeOutput>> KivClient::get_bucket_type_async(
    std::string bucket) {
  auto call = uni_client_->get_bucket_type(bucket);
  co_return co_await request("head_bucket", std::move(bucket), std::nullopt, std::move(call));
}

// --- Buckets, tags, symbolic links.

KivResult<UniRequestInfo> KivClient::create_bucket(std::string bucket, std::string bucket_type) {
  return run_blocking(create_bucket_async(std::move(bucket), std::move(bucket_type)));
}

// The bucket type is a plain string passed on without a check here, so an unsuitable value shows
// up as whatever error the backend call returns.
asio::awaitable<KivResult<UniRequestInfo>> KivClient::create_bucket_async(std::string bucket,
                                                                          std::string bucket_type) {
  auto call = uni_client_->create_bucket(bucket, std::move(bucket_type));
  co_return co_await request("create_bucket", std::move(bucket), std::nullopt, std::move(call));
}

KivResult<UniRequestInfo> KivClient::delete_bucket(std::string bucket) {
  return run_blocking(delete_bucket_async(std::move(bucket)));
}

// Sends one delete for the bucket and does nothing about its contents first; a caller that needs
// the bucket emptied has to do that beforehand.
asio::awaitable<KivResult<UniRequestInfo>> KivClient::delete_bucket_async(std::string bucket) {
  auto call = uni_client_->delete_bucket(bucket);
  co_return co_await request("delete_bucket", std::move(bucket), std::nullopt, std::move(call));
}

KivResult<UniRequestInfo> KivClient::put_object_tags(std::string bucket, std::string key,
                                                     TextMap tags) {
  return run_blocking(put_object_tags_async(std::move(bucket), std::move(key), std::move(tags)));
}

// The tag map is moved into the call because nothing later needs it; bucket and key are needed
// again for the record.
asio::awaitable<KivResult<UniRequestInfo>> KivClient::put_object_tags_async(std::string bucket,
                                                                            std::string key,
                                                                            TextMap tags) {
  auto call = uni_client_->put_object_tags(bucket, key, std::move(tags));
  co_return co_await request("put_object_tags", std::move(bucket), std::move(key), std::move(call));
}

KivResult<UniGetObjectTagsOutput> KivClient::get_object_tags(std::string bucket, std::string key) {
  return run_blocking(get_object_tags_async(std::move(bucket), std::move(key)));
}

// The tags come back inside the result value, which the frame only inspects for its outcome and
// passes on unchanged.
asio::awaitable<KivResult<UniGetObjectTagsOutput>> KivClient::get_object_tags_async(
    std::string bucket, std::string key) {
  auto call = uni_client_->get_object_tags(bucket, key);
  co_return co_await request("get_object_tags", std::move(bucket), std::move(key), std::move(call));
}

KivResult<UniRequestInfo> KivClient::delete_object_tags(std::string bucket, std::string key) {
  return run_blocking(delete_object_tags_async(std::move(bucket), std::move(key)));
}

// Takes no tag names: the call names just the object, so there is no way to ask for the removal of
// a single tag through this method.
asio::awaitable<KivResult<UniRequestInfo>> KivClient::delete_object_tags_async(std::string bucket,
                                                                               std::string key) {
  auto call = uni_client_->delete_object_tags(bucket, key);
  co_return co_await request("delete_object_tags", std::move(bucket), std::move(key),
                             std::move(call));
}

KivResult<UniRequestInfo> KivClient::put_symlink(std::string bucket, std::string key,
                                                 std::string target_bucket, std::string target_key,
                                                 WriteOptions write_options,
                                                 std::optional<ObjectMeta> meta) {
  return run_blocking(put_symlink_async(std::move(bucket), std::move(key), std::move(target_bucket),
                                        std::move(target_key), std::move(write_options),
                                        std::move(meta)));
}

// The bucket and key that name the link are the ones recorded. The target's bucket and key go to
// the backend only, so a search of the metrics by target will not find this operation.
asio::awaitable<KivResult<UniRequestInfo>> KivClient::put_symlink_async(
    std::string bucket, std::string key, std::string target_bucket, std::string target_key,
    WriteOptions write_options, std::optional<ObjectMeta> meta) {
  auto call = uni_client_->put_symlink(bucket, key, std::move(target_bucket), std::move(target_key),
                                       std::move(write_options), std::move(meta));
  co_return co_await request("put_symlink", std::move(bucket), std::move(key), std::move(call));
}

KivResult<UniGetSymlinkOutput> KivClient::get_symlink(std::string bucket, std::string key) {
  return run_blocking(get_symlink_async(std::move(bucket), std::move(key)));
}

// Asks for the link stored at this key and returns the answer as it is; no second request to the
// target follows from here.
asio::awaitable<KivResult<UniGetSymlinkOutput>> KivClient::get_symlink_async(std::string bucket,
                                                                             std::string key) {
  auto call = uni_client_->get_symlink(bucket, key);
  co_return co_await request("get_symlink", std::move(bucket), std::move(key), std::move(call));
}

// --- Listing, delete, copy, rename.

KivResult<UniListObjectsOutput> KivClient::list_objects(std::string bucket, std::string prefix,
                                                        std::int64_t max_keys,
                                                        std::string delimiter,
                                                        std::string continuation_token,
                                                        std::string start_after, bool list_meta) {
  return run_blocking(list_objects_async(std::move(bucket), std::move(prefix), max_keys,
                                         std::move(delimiter), std::move(continuation_token),
                                         std::move(start_after), list_meta));
}

// Makes one backend call per invocation and does not loop over pages. A caller that wants the full
// listing has to call again with the continuation token of the answer before.
asio::awaitable<KivResult<UniListObjectsOutput>> KivClient::list_objects_async(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string continuation_token, std::string start_after, bool list_meta) {
  auto call =
      uni_client_->list_objects(bucket, std::move(prefix), max_keys, std::move(delimiter),
                                std::move(continuation_token), std::move(start_after), list_meta);
  // A listing is recorded without a key; its prefix is already moved into the backend call and
  // does not appear in the record.
  co_return co_await request("list_objects", std::move(bucket), std::nullopt, std::move(call));
}

// Pages like list_objects_async, but its position is a pair of markers, one for the key and one
// for the version, since a single key may have several versions and a page can end between two of
// them.
asio::awaitable<KivResult<UniListVersionsOutput>> KivClient::list_versions_async(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string key_marker, std::string version_id_marker) {
  auto call = uni_client_->list_versions(bucket, std::move(prefix), max_keys, std::move(delimiter),
                                         std::move(key_marker), std::move(version_id_marker));
  co_return co_await request("list_versions", std::move(bucket), std::nullopt, std::move(call));
}

KivResult<UniRequestInfo> KivClient::delete_object(std::string bucket, std::string key,
                                                   bool recursive,
                                                   std::optional<PathOptions> options) {
  // The blocking form can neither pick a version nor set an ETag condition; both go in as nullopt.
  // The path options still pass through, so a parent rebuild can run inside this blocking call and
  // lengthen it.
  return run_blocking(delete_object_async(std::move(bucket), std::move(key), std::nullopt,
                                          std::nullopt, recursive, std::move(options)));
}

// The delete runs first, and the optional parent rebuild follows in the same operation. The caller
// therefore waits for both, but the result it gets is the one of the delete.
asio::awaitable<KivResult<UniRequestInfo>> KivClient::delete_object_async(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<std::string> if_match, bool recursive, std::optional<PathOptions> options) {
  auto call = uni_client_->delete_object(bucket, key, std::move(version_id), std::move(if_match),
                                         recursive);
  // Bucket and key are copied here, unlike in the sibling operations, because the rebuild below
  // still needs them.
  auto result = co_await request("delete_object", bucket, key, std::move(call));
  // The order of the tests matters: options may be read only once it is known to be present. A
  // failed delete, missing options or an unset rebuild flag each end the operation here, so the
  // parent is left alone unless the object was deleted.
  if (!result || !options || !options->rebuild_parent) co_return result;
  // The rebuild logs its own failures; the delete stays a success.
  auto rebuilding = rebuild_parent_folder(std::move(bucket), std::move(key),
                                          std::move(options->canned_acl), std::nullopt);
  // Awaited, not detached, so the parent's rebuild attempt has ended before the caller sees the
  // delete as done.
  co_await std::move(rebuilding);
  co_return result;
}

KivResult<UniDeleteMultiObjectsOutput> KivClient::delete_multi_objects(
    std::string bucket, std::vector<std::string> keys) {
  return run_blocking(delete_multi_objects_async(std::move(bucket), std::move(keys)));
}

// All keys go out in one backend call, and no splitting into batches happens here.
asio::awaitable<KivResult<UniDeleteMultiObjectsOutput>> KivClient::delete_multi_objects_async(
    std::string bucket, std::vector<std::string> keys) {
  auto call = uni_client_->delete_multi_objects(bucket, std::move(keys));
  // One record covers the whole batch, under the bucket alone. A success of the call is not by
  // itself proof for each key; the returned output has to be read for that.
  co_return co_await request("delete_multi_objects", std::move(bucket), std::nullopt,
                             std::move(call));
}

KivResult<UniRequestInfo> KivClient::rename_object(std::string bucket, std::string key,
                                                   std::string new_key, bool recursive_mkdir,
                                                   bool forbid_overwrite) {
  return run_blocking(rename_object_async(std::move(bucket), std::move(key), std::move(new_key),
                                          recursive_mkdir, forbid_overwrite));
}

// The bucket is given once, so source and destination lie in the same bucket. The record names the
// old key, not the new one.
asio::awaitable<KivResult<UniRequestInfo>> KivClient::rename_object_async(std::string bucket,
                                                                          std::string key,
                                                                          std::string new_key,
                                                                          bool recursive_mkdir,
                                                                          bool forbid_overwrite) {
  auto call = uni_client_->rename_object(bucket, key, std::move(new_key), recursive_mkdir,
                                         forbid_overwrite);
  co_return co_await request("rename_object", std::move(bucket), std::move(key), std::move(call));
}

// Takes the same arguments as the object rename but uses the backend's folder call and its own
// label. The choice between the two is the caller's, because nothing here looks at what the key
// refers to.
asio::awaitable<KivResult<UniRequestInfo>> KivClient::rename_folder_async(std::string bucket,
                                                                          std::string key,
                                                                          std::string new_key,
                                                                          bool recursive_mkdir,
                                                                          bool forbid_overwrite) {
  auto call = uni_client_->rename_folder(bucket, key, std::move(new_key), recursive_mkdir,
                                         forbid_overwrite);
  co_return co_await request("rename_folder", std::move(bucket), std::move(key), std::move(call));
}

KivResult<UniCopyObjectOutput> KivClient::copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
    WriteOptions write_options, std::optional<ObjectMeta> meta, std::optional<Sse> src_sse) {
  return run_blocking(copy_object_async(std::move(bucket), std::move(key), std::move(src_bucket),
                                        std::move(src_key), std::move(src_if_match),
                                        std::move(meta_directive), std::move(write_options),
                                        std::move(meta), std::move(src_sse)));
}

// Destination first, source second: both pairs are plain strings, so swapped arguments would
// compile. The record names the destination. The operation uses the request frame because no
// object content passes through this client, and so there is no upload size to record.
asio::awaitable<KivResult<UniCopyObjectOutput>> KivClient::copy_object_async(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
    WriteOptions write_options, std::optional<ObjectMeta> meta, std::optional<Sse> src_sse) {
  // The source condition and the source encryption settings are separate from those of the
  // destination, which travel inside the write options.
  auto call = uni_client_->copy_object(
      bucket, key, std::move(src_bucket), std::move(src_key), std::move(src_if_match),
      std::move(meta_directive), std::move(write_options), std::move(meta), std::move(src_sse));
  co_return co_await request("copy_object", std::move(bucket), std::move(key), std::move(call));
}

// Hands the metadata over as one value for the chosen version, or with no version named when the
// id is nullopt. Whatever the caller wants in the object's metadata has to be in that value, as
// nothing is read and merged here.
asio::awaitable<KivResult<UniRequestInfo>> KivClient::set_object_meta_async(
    std::string bucket, std::string key, std::optional<std::string> version_id, ObjectMeta meta) {
  auto call = uni_client_->set_object_meta(bucket, key, std::move(version_id), std::move(meta));
  co_return co_await request("set_object_meta", std::move(bucket), std::move(key), std::move(call));
}

// --- Writes.

KivResult<UniPutObjectOutput> KivClient::put_object(std::string bucket, std::string key,
                                                    std::optional<platform::bytes::Bytes> chunk,
                                                    std::int64_t content_length,
                                                    WriteOptions write_options,
                                                    std::optional<ObjectMeta> meta) {
  // Wraps the single buffer as a chunk list and leaves the checksum argument to its declared
  // default. The content length is passed separately and is not compared with the buffer's size
  // here, so the caller must keep the two in step.
  return run_blocking(put_object_from_buffer_async(std::move(bucket), std::move(key),
                                                   one_chunk(std::move(chunk)), content_length,
                                                   std::move(write_options), std::move(meta)));
}

// Shared by the blocking put and by the empty put of put_or_cancel_select. The optional CRC64
// belongs to the content and goes straight to the backend call; it is not computed here.
asio::awaitable<KivResult<UniPutObjectOutput>> KivClient::put_object_from_buffer_async(
    std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
    WriteOptions write_options, std::optional<ObjectMeta> meta,
    std::optional<std::uint64_t> crc64) {
  auto call = uni_client_->put_object_from_buffer_with_crc64(
      bucket, key, std::move(content), content_length, crc64, std::move(write_options),
      std::move(meta), rate_limiter_);
  co_return co_await transfer("put_object", std::move(bucket), std::move(key), content_length,
                              std::move(call));
}

// The stream is moved into the call, and this layer keeps no copy with which to start over. The
// byte count recorded is the declared length, since the stream is not measured here.
asio::awaitable<KivResult<UniPutObjectOutput>> KivClient::put_object_from_stream_async(
    std::string bucket, std::string key, ByteStreamPtr content, std::int64_t content_length,
    WriteOptions write_options, std::optional<ObjectMeta> meta) {
  auto call =
      uni_client_->put_object_from_stream(bucket, key, std::move(content), content_length,
                                          std::move(write_options), std::move(meta), rate_limiter_);
  co_return co_await transfer("put_object", std::move(bucket), std::move(key), content_length,
                              std::move(call));
}

// Only the path is handed over, so the file must stay in place and unchanged until the operation
// has finished. It shares the "put_object" label with the buffer and stream forms, so the metrics
// do not tell the three sources apart.
asio::awaitable<KivResult<UniPutObjectOutput>> KivClient::put_object_from_file_async(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::string> content_md5, WriteOptions write_options,
    std::optional<ObjectMeta> meta) {
  auto call = uni_client_->put_object_from_file(bucket, key, std::move(file_path), content_length,
                                                std::move(content_md5), std::move(write_options),
                                                std::move(meta), rate_limiter_);
  co_return co_await transfer("put_object", std::move(bucket), std::move(key), content_length,
                              std::move(call));
}

// The offset is optional and goes to the backend as given, as does the CRC64; no current object
// length is looked up here to fill in a missing offset.
asio::awaitable<KivResult<UniAppendObjectOutput>> KivClient::append_object_from_file_async(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::uint64_t> offset, std::optional<std::uint64_t> crc64,
    WriteOptions write_options) {
  auto call =
      uni_client_->append_object_from_file(bucket, key, std::move(file_path), content_length,
                                           offset, crc64, std::move(write_options), rate_limiter_);
  co_return co_await transfer("append_object", std::move(bucket), std::move(key), content_length,
                              std::move(call));
}

KivResult<UniAppendObjectOutput> KivClient::append_object(
    std::string bucket, std::string key, std::optional<platform::bytes::Bytes> chunk,
    std::int64_t content_length, std::optional<std::uint64_t> offset,
    std::optional<std::uint64_t> crc64, WriteOptions write_options) {
  // The argument order is content length, offset, then CRC64. The last two have the same optional
  // type, so a swap would compile without a warning.
  return run_blocking(append_object_from_buffer_async(std::move(bucket), std::move(key),
                                                      one_chunk(std::move(chunk)), content_length,
                                                      offset, crc64, std::move(write_options)));
}

// The recorded size is the length of this piece alone, not the length of the object after the
// append.
asio::awaitable<KivResult<UniAppendObjectOutput>> KivClient::append_object_from_buffer_async(
    std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
    std::optional<std::uint64_t> offset, std::optional<std::uint64_t> crc64,
    WriteOptions write_options) {
  auto call = uni_client_->append_object_from_buffer(bucket, key, std::move(content),
                                                     content_length, offset, crc64,
                                                     std::move(write_options), rate_limiter_);
  co_return co_await transfer("append_object", std::move(bucket), std::move(key), content_length,
                              std::move(call));
}

KivResult<UniUploadPartOutput> KivClient::upload_part(std::string bucket, std::string key,
                                                      std::string upload_id,
                                                      std::int64_t part_number,
                                                      std::optional<platform::bytes::Bytes> chunk,
                                                      std::int64_t content_length,
                                                      std::optional<Sse> sse) {
  // Leaves the checksum to its declared default, as put_object does. The encryption settings are
  // passed again with the part, because this call does not look up those given when the upload was
  // created.
  return run_blocking(upload_part_from_buffer_async(
      std::move(bucket), std::move(key), std::move(upload_id), part_number,
      one_chunk(std::move(chunk)), content_length, std::move(sse)));
}

// The upload id and the part number go to the backend but not into the record, so parts of
// different uploads to one key look alike in the metrics, apart from size and time.
asio::awaitable<KivResult<UniUploadPartOutput>> KivClient::upload_part_from_buffer_async(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    ByteChunks content, std::int64_t content_length, std::optional<Sse> sse,
    std::optional<std::uint64_t> crc64) {
  auto call = uni_client_->upload_part_from_buffer_with_crc64(
      bucket, key, std::move(upload_id), part_number, std::move(content), content_length, crc64,
      rate_limiter_, std::move(sse));
  co_return co_await transfer("upload_part", std::move(bucket), std::move(key), content_length,
                              std::move(call));
}

// Like the stream form of put: the stream is given away, so a caller that wants to retry the part
// has to supply a new one.
asio::awaitable<KivResult<UniUploadPartOutput>> KivClient::upload_part_from_stream_async(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    ByteStreamPtr content, std::int64_t content_length, std::optional<Sse> sse) {
  auto call = uni_client_->upload_part_from_stream(bucket, key, std::move(upload_id), part_number,
                                                   std::move(content), content_length,
                                                   rate_limiter_, std::move(sse));
  co_return co_await transfer("upload_part", std::move(bucket), std::move(key), content_length,
                              std::move(call));
}

KivResult<UniUploadPartOutput> KivClient::upload_part_from_file(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5,
    std::optional<Sse> sse) {
  return run_blocking(upload_part_from_file_async(
      std::move(bucket), std::move(key), std::move(upload_id), part_number, std::move(file_path),
      content_length, std::move(content_md5), std::move(sse)));
}

// Takes an optional MD5 where the buffer form takes a CRC64. As with the file form of put, the
// path is used by the backend call, so the file must outlive the whole operation and not just the
// start of it.
asio::awaitable<KivResult<UniUploadPartOutput>> KivClient::upload_part_from_file_async(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5,
    std::optional<Sse> sse) {
  auto call = uni_client_->upload_part_from_file(
      bucket, key, std::move(upload_id), part_number, std::move(file_path), content_length,
      std::move(content_md5), rate_limiter_, std::move(sse));
  co_return co_await transfer("upload_part", std::move(bucket), std::move(key), content_length,
                              std::move(call));
}

KivResult<UniUploadPartCopyOutput> KivClient::upload_part_copy(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
    std::optional<std::string> src_if_match, std::optional<Sse> sse, std::optional<Sse> src_sse) {
  return run_blocking(upload_part_copy_async(
      std::move(bucket), std::move(key), std::move(src_bucket), std::move(src_key),
      std::move(upload_id), part_number, std::move(copy_source_range), std::move(src_if_match),
      std::move(sse), std::move(src_sse)));
}

// Fills a part from an existing object, so there is no content to send and the request frame is
// used, without a size. The optional range and the source condition describe the source; the two
// encryption settings belong to destination and source, in that order.
asio::awaitable<KivResult<UniUploadPartCopyOutput>> KivClient::upload_part_copy_async(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
    std::optional<std::string> src_if_match, std::optional<Sse> sse, std::optional<Sse> src_sse) {
  auto call = uni_client_->upload_part_copy(
      bucket, key, std::move(src_bucket), std::move(src_key), std::move(upload_id), part_number,
      std::move(copy_source_range), std::move(src_if_match), std::move(sse), std::move(src_sse));
  co_return co_await request("upload_part_copy", std::move(bucket), std::move(key),
                             std::move(call));
}

// Races a put without content against a cancel signal. The result is wrapped twice: the outer
// optional says whether the put's outcome is there at all, the inner result whether the put
// succeeded. A caller has to test the outer one first.
asio::awaitable<std::optional<KivResult<UniPutObjectOutput>>> KivClient::put_or_cancel_select(
    std::string bucket, std::string key, WriteOptions write_options,
    platform::async::Notified cancel) {
  // No content together with length 0 makes the put an empty object. An awaitable does not run
  // until it is awaited, so building it here sends nothing before the race begins.
  auto put = put_object_from_buffer_async(std::move(bucket), std::move(key), std::nullopt, 0,
                                          std::move(write_options), std::nullopt);
  co_return co_await operation_or_cancel_select(std::move(put), std::move(cancel));
}

// --- Multipart uploads.

KivResult<UniCreateMultipartUploadOutput> KivClient::create_multipart_upload(
    std::string bucket, std::string key, WriteOptions write_options,
    std::optional<ObjectMeta> meta) {
  return run_blocking(create_multipart_upload_async(std::move(bucket), std::move(key),
                                                    std::move(write_options), std::move(meta)));
}

// The upload id in the output is what the part, complete and abort calls need. It is not stored in
// this client, so a caller that drops it has to find the upload again through the listing.
asio::awaitable<KivResult<UniCreateMultipartUploadOutput>> KivClient::create_multipart_upload_async(
    std::string bucket, std::string key, WriteOptions write_options,
    std::optional<ObjectMeta> meta) {
  auto call =
      uni_client_->create_multipart_upload(bucket, key, std::move(write_options), std::move(meta));
  co_return co_await request("create_multipart_upload", std::move(bucket), std::move(key),
                             std::move(call));
}

KivResult<UniCompleteMultipartUploadOutput> KivClient::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<UniCompletedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) {
  return run_blocking(complete_multipart_upload_async(std::move(bucket), std::move(key),
                                                      std::move(upload_id), std::move(parts),
                                                      forbid_overwrite, std::move(if_match)));
}

// The part list is passed on in the order given, with no sorting and no check for gaps or
// duplicates here. The overwrite ban and the match condition are independent arguments and both
// reach the backend.
asio::awaitable<KivResult<UniCompleteMultipartUploadOutput>>
KivClient::complete_multipart_upload_async(std::string bucket, std::string key,
                                           std::string upload_id,
                                           std::vector<UniCompletedPart> parts,
                                           bool forbid_overwrite,
                                           std::optional<std::string> if_match) {
  auto call = uni_client_->complete_multipart_upload(
      bucket, key, std::move(upload_id), std::move(parts), forbid_overwrite, std::move(if_match));
  co_return co_await request("complete_multipart_upload", std::move(bucket), std::move(key),
                             std::move(call));
}

KivResult<UniRequestInfo> KivClient::abort_multipart_upload(std::string bucket, std::string key,
                                                            std::string upload_id) {
  return run_blocking(
      abort_multipart_upload_async(std::move(bucket), std::move(key), std::move(upload_id)));
}

// Needs bucket, key and upload id together. Parts still being sent by other operations are not
// stopped from here, so a caller should end them before it aborts.
asio::awaitable<KivResult<UniRequestInfo>> KivClient::abort_multipart_upload_async(
    std::string bucket, std::string key, std::string upload_id) {
  auto call = uni_client_->abort_multipart_upload(bucket, key, std::move(upload_id));
  co_return co_await request("abort_multipart_upload", std::move(bucket), std::move(key),
                             std::move(call));
}

KivResult<UniListMultipartUploadsOutput> KivClient::list_multipart_uploads(
    std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
    std::int64_t max_uploads) {
  return run_blocking(list_multipart_uploads_async(std::move(bucket), std::move(prefix),
                                                   std::move(key_marker),
                                                   std::move(upload_id_marker), max_uploads));
}

// The markers for key and upload id form one position, as one key can have several open uploads.
// The caller must pass both on from page to page, since this method fetches a single page.
asio::awaitable<KivResult<UniListMultipartUploadsOutput>> KivClient::list_multipart_uploads_async(
    std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
    std::int64_t max_uploads) {
  auto call = uni_client_->list_multipart_uploads(bucket, std::move(prefix), std::move(key_marker),
                                                  std::move(upload_id_marker), max_uploads);
  co_return co_await request("list_multipart_uploads", std::move(bucket), std::nullopt,
                             std::move(call));
}

// Reads a part back by upload id and part number, with the same optional condition and range as
// get_object_async and the same rate limiter. It has a label of its own, so these reads stay apart
// from reads of whole objects.
asio::awaitable<KivResult<UniGetObjectOutput>> KivClient::get_uploaded_part_async(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> if_match, std::optional<std::string> range, std::optional<Sse> sse) {
  auto call = uni_client_->get_uploaded_part(bucket, key, std::move(upload_id), part_number,
                                             std::move(if_match), std::move(range), rate_limiter_,
                                             std::move(sse));
  co_return co_await request("get_uploaded_part", std::move(bucket), std::move(key),
                             std::move(call));
}

// --- Close.

void KivClient::close(bool clean_folders) {
  // Holds a reference for the length of the blocking wait, so the client cannot be destroyed under
  // its own close when the last outside owner lets go meanwhile.
  auto self = shared_from_this();
  // Uses the form that reports failure as a value, since close returns void and has no result to
  // carry an error. The failure is logged below and goes no further.
  auto done = runtime_->try_block_on(close_body(clean_folders));
  if (!done)
    platform::log::warn(common::common_target(), "close kiv client failed: {}",
                        done.error().message);
}

// Supplies "no limit given" for the blocking close, which offers its caller no timeout.
asio::awaitable<void> KivClient::close_body(bool clean_folders) {
  co_await close_async(std::nullopt, clean_folders);
}

// Turns the optional limit into milliseconds for close_within. A limit of 0 is a given value and
// stays 0; only a missing one is replaced by the default.
asio::awaitable<void> KivClient::close_async(std::optional<std::uint64_t> timeout_secs,
                                             bool clean_folders) {
  const auto secs = timeout_secs.value_or(kDefaultCloseTimeoutSecs);
  // Seconds are multiplied by 1000 here: 30 becomes 30000. A very large unsigned count would not
  // fit the signed millisecond type, hence the saturating conversion in place of a plain cast.
  co_await close_within(platform::time::saturating_cast<std::chrono::milliseconds>(
                            std::chrono::duration<std::uint64_t>(secs)),
                        clean_folders);
}

namespace {

// The report task's end and the shutdown sequence, in this order.
asio::awaitable<void> stop_and_shut_down(
    std::optional<platform::async::JoinHandle<void>> report_task,
    std::shared_ptr<RandomWriteContextHandle> context, std::shared_ptr<KivClient> client,
    bool clean_folders) {
  // The join outcome is dropped on purpose of the order alone: whether the task ended normally or
  // was cancelled, the shutdown has to follow.
  if (report_task) (void)co_await report_task->join();
  co_await KivClient::shutdown_async(std::move(context), std::move(client), clean_folders);
}

}  // namespace

// Detaches the shared state from the client under its locks, then runs the slow part of the close
// against the clock. All later closers leave at the first test.
asio::awaitable<void> KivClient::close_within(std::chrono::milliseconds timeout,
                                              bool clean_folders) {
  bool expected = false;
  // Lets exactly one caller through: the first changes false to true, and another finds true and
  // returns. That second caller does not wait for the first, so its return does not mean that the
  // shutdown is complete.
  if (!closed_.compare_exchange_strong(expected, true)) co_return;
  std::shared_ptr<RandomWriteContextHandle> context;
  {
    // Taken exclusively because the member is changed. The block ends before the first await, so
    // the lock is not held while the coroutine is suspended.
    std::unique_lock lock(random_write_mutex_);
    // After this move the client no longer refers to the context; the shutdown sequence owns this
    // reference and closes it.
    context = std::move(random_write_context_);
  }
  std::optional<platform::async::JoinHandle<void>> report_task;
  {
    std::lock_guard lock(cache_report_mutex_);
    if (cache_report_task_) {
      // Cancelled before it is joined in the sequence. Joining first would wait for a task that
      // nobody had told to stop.
      cache_report_task_->second.cancel();
      report_task = std::move(cache_report_task_->first);
      // Moving the handle out leaves the optional engaged with a moved-from value, so it is
      // cleared explicitly.
      cache_report_task_.reset();
    }
  }
  // The sequence runs as a task of its own, so a shutdown that ignores
  // cancellation cannot hold close past its time limit.
  auto sequence = runtime_->spawn(stop_and_shut_down(std::move(report_task), std::move(context),
                                                     shared_from_this(), clean_folders));
  // The operator waits for whichever side ends first and cancels the other wait; the variant's
  // index names the winner, 0 for the join and 1 for the sleep.
  auto raced = co_await (sequence.join() || platform::async::sleep(timeout));
  if (raced.index() == 0) {
    platform::log::info(common::common_target(), "close kiv client succeed");
  } else {
    // Losing the race cancels only the wait on the join, not the spawned task, so the task is
    // aborted separately. It owns its arguments, including a reference to the client, and may
    // therefore still be unwinding after this method has returned.
    sequence.abort();
    // Whole seconds for the log only: a limit of 1500 milliseconds is reported as 1.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    platform::log::warn(common::common_target(), "close kiv client timeout after {} seconds", secs);
  }
}

// Static, with the client passed as a shared pointer, so the client stays alive for as long as the
// sequence runs, even when close has timed out. The steps go from the users of the backend to the
// backend, and then to the folders on disk.
asio::awaitable<void> KivClient::shutdown_async(std::shared_ptr<RandomWriteContextHandle> context,
                                                std::shared_ptr<KivClient> client,
                                                bool clean_folders) {
  // The random-write context is closed first, while the backend client is still up, because its
  // streams may have data left to flush.
  if (context) co_await context->close(false);
  // Set after the context is closed and before the backend is shut down. Set any earlier, the flag
  // would already be up while the context is still closing.
  client->backend_shut_down_.store(true);
  co_await client->uni_client_->shutdown();
  std::optional<platform::async::JoinHandle<void>> task;
  {
    std::lock_guard lock(client->task_slot_mutex_);
    // Taken out under the lock and joined outside it. Holding a mutex across an await could block
    // a runtime thread, or release the mutex on a thread that does not own it.
    task = std::move(client->task_slot_);
    client->task_slot_.reset();
  }
  // Joined before the folders are touched, so this task has ended by the time files are removed.
  if (task) (void)co_await task->join();
  // Without the clean flag, both folders stay on disk with whatever they hold.
  if (!clean_folders) co_return;
  auto runtime = client->runtime_;
  // An unset folder and an empty path are both skipped, so the recursive removal gets a non-empty
  // path here.
  if (client->cache_folder_ && !client->cache_folder_->empty()) {
    // The path is copied into the closure, which runs on another thread and so does not depend on
    // the client's member. An empty string reports success, and other text is the error message.
    auto remove = [path = *client->cache_folder_]() -> std::string {
      std::error_code error;
      std::filesystem::remove_all(path, error);
      return error ? error.message() : std::string();
    };
    // Recursive removal can take long and blocks its thread, so it runs as a blocking task and
    // this coroutine only waits for it.
    auto handle = runtime->spawn_blocking(std::move(remove));
    auto removed = co_await handle.join();
    if (removed && !removed->empty())
      platform::log::warn(common::common_target(), "clean cache file folder failed: {}",
                          KivError::client_error_from_string(*removed).format_message());
  }
  // Asked after the context was closed above, since that close decides whether local data had to
  // be kept. The temp folder may then hold the last copy of data that did not reach the backend,
  // so it is left in place and its path is logged as an error. The cache folder has no such
  // exception.
  if (client->temp_folder_ && context && context->kept_local_data()) {
    platform::log::error(common::common_target(),
                         "keep temp file folder {}: it holds local data of random-write streams "
                         "whose last flush failed",
                         *client->temp_folder_);
  } else if (client->temp_folder_) {
    auto remove = [path = *client->temp_folder_]() -> std::string {
      std::error_code error;
      // remove_all treats a missing path as nothing to do and reports no error. This test turns a
      // missing temp folder into a message, so it is logged as a warning, whereas a missing cache
      // folder passes silently. If the check itself fails, that error is returned instead.
      if (!std::filesystem::exists(path, error))
        return error ? error.message() : std::string("No such file or directory (os error 2)");
      std::filesystem::remove_all(path, error);
      return error ? error.message() : std::string();
    };
    auto handle = runtime->spawn_blocking(std::move(remove));
    auto removed = co_await handle.join();
    // A failed cleanup is only logged. The sequence still ends normally, so close can report
    // success although files remain.
    if (removed && !removed->empty())
      platform::log::warn(common::common_target(), "clean temp file folder failed: {}", *removed);
  }
}

}  // namespace kivnativeclient_core
