// KivClient: the core client a Java handle stands for. It owns the runtime, the
// local folders and quotas and one backend, and offers a blocking entry per
// operation (run on the client runtime) and the asynchronous operations that
// the rest of the core awaits; every backend request is timed and recorded.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivnativeclient_core/common/buffer_pool.h"
#include "kivnativeclient_core/common/record_transfer.h"
#include "kivnativeclient_core/kiv_client/config.h"
#include "kivnativeclient_core/metrics/sink.h"
#include "kivnativeclient_core/options.h"
#include "kivnativeclient_core/quota_limiter.h"
#include "kivnativeclient_core/uni_client.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/notify.h"
#include "platform/async/runtime.h"
#include "platform/async/semaphore.h"
#include "platform/async/spawn.h"

namespace kivnativeclient_core {

namespace write_stream {
class WriteStream;
struct EtagSize;
}  // namespace write_stream

// The random-write stream context as the client sees it: built after the client
// record, closed by client close. The random-write streams implement it.
class RandomWriteContextHandle {
 public:
  virtual ~RandomWriteContextHandle() = default;
  // Ends every stream and background task of the context; reports nothing.
  virtual boost::asio::awaitable<void> close(bool clean_temp_folder) = 0;
  // After close: whether a stream whose last flush failed left its local data,
  // which a folder clean-up must then keep.
  virtual bool kept_local_data() const { return false; }
};

class KivClient;
class BlockCache;
class ReadAheadOpener;
class ReadStream;

// The random-write stage of construction: builds the context for a new client.
using RandomWriteSetup =
    std::function<boost::asio::awaitable<KivResult<std::shared_ptr<RandomWriteContextHandle>>>(
        std::shared_ptr<KivClient> client, RandomWriteOptions options)>;

namespace random_write_stream_context {
// Builds the client's default random-write context (setup.cpp there).
RandomWriteSetup default_random_write_setup();
}  // namespace random_write_stream_context

// What creation needs besides the configuration.
struct ClientFactories {
  BackendFactory backend = default_backend_factory();
  // Absent: clients with random-write options get no random-write context.
  RandomWriteSetup random_write = random_write_stream_context::default_random_write_setup();
};

// The client-wide prefetch record shared by every read stream.
struct SharedPrefetch {
  std::atomic<std::int64_t> in_use{0};
  std::int64_t limit = 0;
};

// The result of a path lookup of an existing path.
struct PathStatus {
  std::string bucket;
  std::string key;
  std::string etag;
  std::optional<std::string> crc32c;
  std::uint64_t size = 0;
  std::uint64_t crc64 = 0;
  std::optional<UtcTime> last_modified;
  bool is_file = false;
  bool operator==(const PathStatus&) const = default;
};

namespace kiv_client {

// Workers and blocking threads both `worker_threads`, or the available
// parallelism (16 when unknown) for 0 or less. A count the system cannot start
// is "build runtime error" with a cause, never a stopped process.
KivResult<std::shared_ptr<ClientRuntime>> build_runtime(std::int64_t worker_threads);

// Metadata lookup of construction: true when something exists at `path`,
// false when nothing does, or the I/O error as a client error. Runs on a
// helper thread or on the blocking pool as "USE_STD_FOR_INIT" chooses.
boost::asio::awaitable<KivResult<bool>> folder_metadata(ClientRuntime& runtime, std::string path);
// Runs another construction-time file call in the same place; a thread that
// cannot be started or ends without an answer fails with "{spawn_text}: ..."
// or "{receive_text}: ...".
boost::asio::awaitable<KivResult<void>> run_init_call(ClientRuntime& runtime,
                                                      std::function<KivResult<void>()> call,
                                                      std::string spawn_text,
                                                      std::string receive_text);
// True when construction-time file calls run on a thread of their own: when
// "USE_STD_FOR_INIT" is unset, not UTF-8, or exactly "true".
bool use_std_for_init();

// Bytes under `path`, symbolic links not followed; the first error ends the walk.
std::expected<std::uint64_t, std::string> folder_size(const std::string& path);

// The gauge reporter: every 30 s (first tick 30 s after the start) until `stop`
// is cancelled. `period` exists for tests.
boost::asio::awaitable<void> report_cache_gauges(
    std::optional<std::string> temp_folder, platform::async::CancellationToken stop,
    std::shared_ptr<QuotaLimiter> temp_quota, std::shared_ptr<MetricsSink> metrics,
    std::shared_ptr<QuotaLimiter> buffer_quota, std::shared_ptr<ClientRuntime> runtime,
    std::chrono::milliseconds period = std::chrono::seconds(30),
    std::shared_ptr<BlockCache> block_cache = nullptr);

// A version-7 (time-ordered) or version-4 (random) UUID in lower-case hyphenated text.
std::string uuid_v7();
std::string uuid_v4();

// Opens the read streams of listed entries through the client (read_streams.cpp).
std::shared_ptr<ReadAheadOpener> read_ahead_opener(std::shared_ptr<KivClient> client);

}  // namespace kiv_client

class KivClient : public std::enable_shared_from_this<KivClient> {
  struct Passkey {};

 public:
  // Values creation fixes for the context.
  struct ContextFlags {
    bool unique_folders = true;
    bool metrics_reporting = false;
    bool is_custom_domain = false;
    std::optional<bool> backend_flag;
    // Only for tests: a sink other than the no-op one.
    std::shared_ptr<MetricsSink> metrics;
    std::chrono::milliseconds report_period = std::chrono::seconds(30);
  };

  explicit KivClient(Passkey);
  ~KivClient();
  KivClient(const KivClient&) = delete;
  KivClient& operator=(const KivClient&) = delete;

  // Checks the options, builds the runtime and runs the construction on it while
  // the calling (Java) thread blocks. A failure leaves nothing behind.
  static KivResult<std::shared_ptr<KivClient>> create(KivClientConfig config,
                                                      ClientFactories factories = {});
  // As create, with the context flags given (tests use a recording sink).
  static KivResult<std::shared_ptr<KivClient>> create_with_flags(KivClientConfig config,
                                                                 ClientFactories factories,
                                                                 ContextFlags flags);
  // The context stage of construction, on the client runtime.
  static boost::asio::awaitable<KivResult<std::shared_ptr<KivClient>>> init_context(
      std::shared_ptr<KivClientConfig> config, std::shared_ptr<ClientRuntime> runtime,
      BackendFactory backend_factory, ContextFlags flags);

  // --- What the rest of the core reads.
  const std::shared_ptr<ClientRuntime>& runtime() const { return runtime_; }
  const std::shared_ptr<UniClient>& uni_client() const { return uni_client_; }
  const std::shared_ptr<MetricsSink>& metrics() const { return metrics_; }
  const OptionalRateLimiter& rate_limiter() const { return rate_limiter_; }
  const std::optional<std::string>& temp_folder() const { return temp_folder_; }
  const std::shared_ptr<QuotaLimiter>& temp_quota() const { return temp_quota_; }
  const std::shared_ptr<QuotaLimiter>& buffer_quota() const { return buffer_quota_; }
  const std::shared_ptr<BufferPool>& buffer_pool() const { return buffer_pool_; }
  const std::shared_ptr<SharedPrefetch>& shared_prefetch() const { return shared_prefetch_; }
  // Absent when the client has no cache folder.
  const std::shared_ptr<BlockCache>& block_cache() const { return block_cache_; }
  const std::shared_ptr<platform::async::Semaphore>& shared_upload_part_semaphore() const {
    return shared_upload_part_semaphore_;
  }
  const std::shared_ptr<platform::async::Semaphore>& shared_upload_part_copy_semaphore() const {
    return shared_upload_part_copy_semaphore_;
  }
  const PartSizes& part_sizes() const { return part_sizes_; }
  std::int64_t max_prefetch_tasks() const { return max_prefetch_tasks_; }
  std::int64_t shared_prefetch_tasks() const { return shared_prefetch_tasks_; }
  std::int64_t max_upload_part_tasks() const { return max_upload_part_tasks_; }
  std::int64_t shared_upload_part_tasks() const { return shared_upload_part_tasks_; }
  std::int64_t max_upload_part_copy_tasks() const { return max_upload_part_copy_tasks_; }
  std::int64_t shared_upload_part_copy_tasks() const { return shared_upload_part_copy_tasks_; }
  std::int64_t max_retry_count() const { return max_retry_count_; }
  std::int64_t read_stream_retry_count() const { return read_stream_retry_count_; }
  bool enable_crc() const { return enable_crc_; }
  bool is_closed() const { return closed_.load(); }

  std::shared_ptr<RandomWriteContextHandle> random_write_context() const;
  void set_random_write_context(std::shared_ptr<RandomWriteContextHandle> context);
  // The client's one background task slot; close waits for the task it holds.
  void set_background_task(platform::async::JoinHandle<void> handle);
  bool has_cache_report_task() const;

  // --- Credential refresh.
  KivResult<void> refresh_credentials(std::string access_key, std::string secret_key,
                                      std::optional<std::string> security_token);

  // --- Close. Idempotent and never failing; the backend's shutdown is bounded.
  void close(bool clean_folders = false);
  boost::asio::awaitable<void> close_body(bool clean_folders);
  // `timeout` absent: 31536000 s.
  boost::asio::awaitable<void> close_async(std::optional<std::uint64_t> timeout_secs,
                                           bool clean_folders);
  // As close_async with a time limit of any resolution (tests).
  boost::asio::awaitable<void> close_within(std::chrono::milliseconds timeout, bool clean_folders);
  static boost::asio::awaitable<void> shutdown_async(
      std::shared_ptr<RandomWriteContextHandle> context, std::shared_ptr<KivClient> client,
      bool clean_folders);

  // --- Metadata and reads.
  KivResult<UniHeadObjectOutput> head_object(std::string bucket, std::string key,
                                             std::optional<Sse> sse);
  boost::asio::awaitable<KivResult<UniHeadObjectOutput>> head_object_body(std::string bucket,
                                                                          std::string key,
                                                                          std::optional<Sse> sse);
  boost::asio::awaitable<KivResult<UniHeadObjectOutput>> head_object_async(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<Sse> sse);
  boost::asio::awaitable<KivResult<UniGetObjectOutput>> get_object_async(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<std::string> if_match, std::optional<std::string> range,
      std::optional<Sse> sse);
  KivResult<UniGetFileStatusOutput> get_file_status(std::string bucket, std::string key);
  boost::asio::awaitable<KivResult<UniGetFileStatusOutput>> get_file_status_async(
      std::string bucket, std::string key);
  KivResult<UniHeadBucketOutput> head_bucket(std::string bucket);
  boost::asio::awaitable<KivResult<UniHeadBucketOutput>> head_bucket_async(std::string bucket);
  KivResult<UniBucketTypeOutput> get_bucket_type(std::string bucket);
  boost::asio::awaitable<KivResult<UniBucketTypeOutput>> get_bucket_type_async(std::string bucket);

  // --- Buckets, tags, symbolic links.
  KivResult<UniRequestInfo> create_bucket(std::string bucket, std::string bucket_type);
  boost::asio::awaitable<KivResult<UniRequestInfo>> create_bucket_async(std::string bucket,
                                                                        std::string bucket_type);
  KivResult<UniRequestInfo> delete_bucket(std::string bucket);
  boost::asio::awaitable<KivResult<UniRequestInfo>> delete_bucket_async(std::string bucket);
  KivResult<UniRequestInfo> put_object_tags(std::string bucket, std::string key, TextMap tags);
  boost::asio::awaitable<KivResult<UniRequestInfo>> put_object_tags_async(std::string bucket,
                                                                          std::string key,
                                                                          TextMap tags);
  KivResult<UniGetObjectTagsOutput> get_object_tags(std::string bucket, std::string key);
  boost::asio::awaitable<KivResult<UniGetObjectTagsOutput>> get_object_tags_async(
      std::string bucket, std::string key);
  KivResult<UniRequestInfo> delete_object_tags(std::string bucket, std::string key);
  boost::asio::awaitable<KivResult<UniRequestInfo>> delete_object_tags_async(std::string bucket,
                                                                             std::string key);
  KivResult<UniRequestInfo> put_symlink(std::string bucket, std::string key,
                                        std::string target_bucket, std::string target_key,
                                        WriteOptions write_options, std::optional<ObjectMeta> meta);
  boost::asio::awaitable<KivResult<UniRequestInfo>> put_symlink_async(
      std::string bucket, std::string key, std::string target_bucket, std::string target_key,
      WriteOptions write_options, std::optional<ObjectMeta> meta);
  KivResult<UniGetSymlinkOutput> get_symlink(std::string bucket, std::string key);
  boost::asio::awaitable<KivResult<UniGetSymlinkOutput>> get_symlink_async(std::string bucket,
                                                                           std::string key);

  // --- Listing, delete, copy, rename.
  KivResult<UniListObjectsOutput> list_objects(std::string bucket, std::string prefix,
                                               std::int64_t max_keys, std::string delimiter,
                                               std::string continuation_token,
                                               std::string start_after, bool list_meta);
  boost::asio::awaitable<KivResult<UniListObjectsOutput>> list_objects_async(
      std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
      std::string continuation_token, std::string start_after, bool list_meta);
  boost::asio::awaitable<KivResult<UniListVersionsOutput>> list_versions_async(
      std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
      std::string key_marker, std::string version_id_marker);
  // No version id and no If-Match value.
  KivResult<UniRequestInfo> delete_object(std::string bucket, std::string key, bool recursive,
                                          std::optional<PathOptions> options);
  boost::asio::awaitable<KivResult<UniRequestInfo>> delete_object_async(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<std::string> if_match, bool recursive, std::optional<PathOptions> options);
  KivResult<UniDeleteMultiObjectsOutput> delete_multi_objects(std::string bucket,
                                                              std::vector<std::string> keys);
  boost::asio::awaitable<KivResult<UniDeleteMultiObjectsOutput>> delete_multi_objects_async(
      std::string bucket, std::vector<std::string> keys);
  KivResult<UniRequestInfo> rename_object(std::string bucket, std::string key, std::string new_key,
                                          bool recursive_mkdir, bool forbid_overwrite);
  boost::asio::awaitable<KivResult<UniRequestInfo>> rename_object_async(std::string bucket,
                                                                        std::string key,
                                                                        std::string new_key,
                                                                        bool recursive_mkdir,
                                                                        bool forbid_overwrite);
  boost::asio::awaitable<KivResult<UniRequestInfo>> rename_folder_async(std::string bucket,
                                                                        std::string key,
                                                                        std::string new_key,
                                                                        bool recursive_mkdir,
                                                                        bool forbid_overwrite);
  KivResult<UniCopyObjectOutput> copy_object(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
      WriteOptions write_options, std::optional<ObjectMeta> meta, std::optional<Sse> src_sse);
  boost::asio::awaitable<KivResult<UniCopyObjectOutput>> copy_object_async(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
      WriteOptions write_options, std::optional<ObjectMeta> meta, std::optional<Sse> src_sse);
  boost::asio::awaitable<KivResult<UniRequestInfo>> set_object_meta_async(
      std::string bucket, std::string key, std::optional<std::string> version_id, ObjectMeta meta);

  // --- Writes. The blocking forms take at most one chunk.
  KivResult<UniPutObjectOutput> put_object(std::string bucket, std::string key,
                                           std::optional<platform::bytes::Bytes> chunk,
                                           std::int64_t content_length, WriteOptions write_options,
                                           std::optional<ObjectMeta> meta);
  // `crc64`, when given, is the CRC-64 of `content`, which is then not digested again.
  boost::asio::awaitable<KivResult<UniPutObjectOutput>> put_object_from_buffer_async(
      std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
      WriteOptions write_options, std::optional<ObjectMeta> meta,
      std::optional<std::uint64_t> crc64 = std::nullopt);
  boost::asio::awaitable<KivResult<UniPutObjectOutput>> put_object_from_stream_async(
      std::string bucket, std::string key, ByteStreamPtr content, std::int64_t content_length,
      WriteOptions write_options, std::optional<ObjectMeta> meta);
  boost::asio::awaitable<KivResult<UniPutObjectOutput>> put_object_from_file_async(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::string> content_md5, WriteOptions write_options,
      std::optional<ObjectMeta> meta);
  boost::asio::awaitable<KivResult<UniAppendObjectOutput>> append_object_from_file_async(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::uint64_t> offset, std::optional<std::uint64_t> crc64,
      WriteOptions write_options);
  KivResult<UniAppendObjectOutput> append_object(std::string bucket, std::string key,
                                                 std::optional<platform::bytes::Bytes> chunk,
                                                 std::int64_t content_length,
                                                 std::optional<std::uint64_t> offset,
                                                 std::optional<std::uint64_t> crc64,
                                                 WriteOptions write_options);
  boost::asio::awaitable<KivResult<UniAppendObjectOutput>> append_object_from_buffer_async(
      std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
      std::optional<std::uint64_t> offset, std::optional<std::uint64_t> crc64,
      WriteOptions write_options);
  KivResult<UniUploadPartOutput> upload_part(std::string bucket, std::string key,
                                             std::string upload_id, std::int64_t part_number,
                                             std::optional<platform::bytes::Bytes> chunk,
                                             std::int64_t content_length, std::optional<Sse> sse);
  // `crc64`, when given, is the CRC-64 of `content`, which is then not digested again.
  boost::asio::awaitable<KivResult<UniUploadPartOutput>> upload_part_from_buffer_async(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      ByteChunks content, std::int64_t content_length, std::optional<Sse> sse,
      std::optional<std::uint64_t> crc64 = std::nullopt);
  boost::asio::awaitable<KivResult<UniUploadPartOutput>> upload_part_from_stream_async(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      ByteStreamPtr content, std::int64_t content_length, std::optional<Sse> sse);
  KivResult<UniUploadPartOutput> upload_part_from_file(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5,
      std::optional<Sse> sse);
  boost::asio::awaitable<KivResult<UniUploadPartOutput>> upload_part_from_file_async(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5,
      std::optional<Sse> sse);
  KivResult<UniUploadPartCopyOutput> upload_part_copy(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
      std::optional<std::string> src_if_match, std::optional<Sse> sse, std::optional<Sse> src_sse);
  boost::asio::awaitable<KivResult<UniUploadPartCopyOutput>> upload_part_copy_async(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
      std::optional<std::string> src_if_match, std::optional<Sse> sse, std::optional<Sse> src_sse);

  // A directory marker (empty body) raced against a job's cancellation notice:
  // nullopt when the notice came first, and then nothing is recorded.
  boost::asio::awaitable<std::optional<KivResult<UniPutObjectOutput>>> put_or_cancel_select(
      std::string bucket, std::string key, WriteOptions write_options,
      platform::async::Notified cancel);

  // --- Multipart uploads.
  KivResult<UniCreateMultipartUploadOutput> create_multipart_upload(std::string bucket,
                                                                    std::string key,
                                                                    WriteOptions write_options,
                                                                    std::optional<ObjectMeta> meta);
  boost::asio::awaitable<KivResult<UniCreateMultipartUploadOutput>> create_multipart_upload_async(
      std::string bucket, std::string key, WriteOptions write_options,
      std::optional<ObjectMeta> meta);
  KivResult<UniCompleteMultipartUploadOutput> complete_multipart_upload(
      std::string bucket, std::string key, std::string upload_id,
      std::vector<UniCompletedPart> parts, bool forbid_overwrite,
      std::optional<std::string> if_match);
  boost::asio::awaitable<KivResult<UniCompleteMultipartUploadOutput>>
  complete_multipart_upload_async(std::string bucket, std::string key, std::string upload_id,
                                  std::vector<UniCompletedPart> parts, bool forbid_overwrite,
                                  std::optional<std::string> if_match);
  KivResult<UniRequestInfo> abort_multipart_upload(std::string bucket, std::string key,
                                                   std::string upload_id);
  boost::asio::awaitable<KivResult<UniRequestInfo>> abort_multipart_upload_async(
      std::string bucket, std::string key, std::string upload_id);
  KivResult<UniListMultipartUploadsOutput> list_multipart_uploads(std::string bucket,
                                                                  std::string prefix,
                                                                  std::string key_marker,
                                                                  std::string upload_id_marker,
                                                                  std::int64_t max_uploads);
  boost::asio::awaitable<KivResult<UniListMultipartUploadsOutput>> list_multipart_uploads_async(
      std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
      std::int64_t max_uploads);
  boost::asio::awaitable<KivResult<UniGetObjectOutput>> get_uploaded_part_async(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::optional<std::string> if_match, std::optional<std::string> range,
      std::optional<Sse> sse);

  // --- Path operations.
  KivResult<std::optional<PathStatus>> lookup(std::string bucket, std::string key,
                                              bool allow_not_found);
  boost::asio::awaitable<KivResult<std::optional<PathStatus>>> lookup_body(std::string bucket,
                                                                           std::string key,
                                                                           bool allow_not_found);
  boost::asio::awaitable<KivResult<std::optional<PathStatus>>> lookup_async(std::string bucket,
                                                                            std::string key,
                                                                            bool allow_not_found);
  // The etag of the last marker written, empty when none was.
  KivResult<std::string> mkdir(std::string bucket, std::string key,
                               std::optional<WriteOptions> write_options,
                               std::optional<ObjectMeta> meta, bool create_parents,
                               CheckExistsMode mode);
  boost::asio::awaitable<KivResult<std::string>> mkdir_body(
      std::string bucket, std::string key, std::optional<WriteOptions> write_options,
      std::optional<ObjectMeta> meta, bool create_parents, CheckExistsMode mode);

  // Folder delete, parent rebuild and listing streams
  // Blocking folder delete: the whole tree when `recursive`, else an empty
  // folder's marker; the bucket root is never deleted.
  KivResult<void> delete_folder_with_options(std::string bucket, std::string key, bool recursive,
                                             std::optional<PathOptions> options);
  boost::asio::awaitable<KivResult<void>> delete_folder_with_options_body(
      std::string bucket, std::string key, bool recursive, std::optional<PathOptions> options);
  // The folder delete with the parent rebuild the options ask for.
  boost::asio::awaitable<KivResult<void>> delete_folder(std::string bucket, std::string key,
                                                        std::optional<PathOptions> options,
                                                        bool recursive);
  // The deletion itself; `bucket_type` absent: asked when a recursive delete needs it.
  boost::asio::awaitable<KivResult<void>> delete_folder_entries(
      std::string bucket, std::string key, std::optional<DeleteOptions> delete_options,
      bool recursive, std::optional<orv_kiv_sdk::BucketType> bucket_type);
  // One batch in one multi-object request per attempt; failed keys with a
  // retryable code are sent again.
  boost::asio::awaitable<KivResult<void>> delete_keys_with_retry(std::string bucket,
                                                                 std::vector<std::string> keys,
                                                                 DeleteOptions options);
  // Writes a directory marker for every missing ancestor folder of `key`, top
  // down, in a flat bucket. Never fails: failures are logged and end the walk.
  boost::asio::awaitable<void> rebuild_parent_folder(
      std::string bucket, std::string key, std::optional<std::string> canned_acl,
      std::optional<orv_kiv_sdk::BucketType> bucket_type);
  // The parts of this client that listing streams use.
  struct ListingClient listing_client();
  // Listing streams over this client; they send nothing before their first
  // batch. A negative background buffer count is refused.
  KivResult<std::shared_ptr<class ListStream>> open_list_stream(
      std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
      bool delimiter_recursive, std::string continuation_token, std::string start_after,
      struct ListOptions options);
  KivResult<std::shared_ptr<class ListVersionStream>> open_list_version_stream(
      std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
      bool delimiter_recursive, std::string key_marker, std::string version_id_marker,
      struct ListOptions options);
  // `limit` counts directories and applies when `has_limit` is set and it is at least 1.
  KivResult<std::shared_ptr<class WalkStream>> open_walk_stream(std::string bucket,
                                                                std::string prefix,
                                                                std::int64_t max_keys,
                                                                bool has_limit, std::int64_t limit);
  // End of folder delete, parent rebuild and listing streams

  // Renames and copies
  // A path rename with the semantics of a file-system move: a folder source
  // moves with everything below it (when allowed); a file renamed onto a
  // directory lands inside it under its own name. Blocking entry and body.
  KivResult<void> rename_path(std::string dst_bucket, std::string dst_key, std::string src_key,
                              bool allow_folder_rename, std::optional<std::string> src_bucket,
                              std::optional<RenameOptions> options);
  boost::asio::awaitable<KivResult<void>> rename_path_body(std::string dst_bucket,
                                                           std::string dst_key, std::string src_key,
                                                           bool allow_folder_rename,
                                                           std::optional<std::string> src_bucket,
                                                           std::optional<RenameOptions> options);
  // One request inside one hierarchical bucket; otherwise every entry is copied,
  // then the source folder is deleted and, on request, its parents rebuilt.
  boost::asio::awaitable<KivResult<void>> rename_folder(std::string dst_bucket,
                                                        std::string dst_folder,
                                                        std::string src_bucket,
                                                        std::string src_folder,
                                                        std::optional<RenameOptions> options);
  // Copies every object under the source folder to the same relative key under
  // the destination folder, several at a time; deletes nothing. The first
  // failure cancels the rest, which are awaited before it is returned.
  boost::asio::awaitable<KivResult<void>> rename_folder_entries(
      std::string dst_bucket, std::string dst_folder, std::string src_bucket,
      std::string src_folder, std::optional<std::string> canned_acl, std::optional<Sse> sse,
      std::optional<Sse> src_sse, bool keep_source_properties, bool forbid_overwrite);
  // The backend's rename where it can, else copy and delete.
  boost::asio::awaitable<KivResult<void>> rename_file(std::string dst_bucket, std::string dst_key,
                                                      std::string src_bucket, std::string src_key,
                                                      std::string src_etag,
                                                      std::optional<RenameOptions> options,
                                                      std::int64_t src_size,
                                                      std::uint64_t src_crc64);
  // Copies through the copy handler, waits for it, then deletes the source.
  boost::asio::awaitable<KivResult<void>> copy_then_delete(
      std::string dst_bucket, std::string dst_key, std::string src_bucket, std::string src_key,
      std::string copy_source_if_match, std::optional<std::string> canned_acl,
      std::optional<Sse> sse, std::optional<Sse> src_sse, std::int64_t src_size,
      std::uint64_t src_crc64, bool keep_source_properties, bool forbid_overwrite);
  // Checks the request and starts its background copy; the handler is returned
  // at once. An empty `copy_source_if_match` sets no condition.
  boost::asio::awaitable<KivResult<std::shared_ptr<class CopyHandler>>> copy_with_handler(
      std::string dst_bucket, std::string dst_key, std::string src_bucket, std::string src_key,
      std::string copy_source_if_match, std::optional<std::string> canned_acl,
      std::optional<Sse> sse, std::optional<Sse> src_sse, std::int64_t src_size,
      std::uint64_t src_crc64, bool keep_source_properties, bool forbid_overwrite);
  // The wait for a background copy raced against a job's cancellation notice:
  // nullopt when the notice came first (the copy itself goes on).
  boost::asio::awaitable<std::optional<KivResult<std::string>>> copy_or_cancel_select(
      std::shared_ptr<class CopyHandler> handler, platform::async::Notified cancel);
  // End of renames and copies

  // Write streams
  // A new object staged under the client's temporary folder and quota.
  KivResult<std::shared_ptr<write_stream::WriteStream>> open_put_stream(
      std::string bucket, std::string key, WriteOptions options, std::optional<ObjectMeta> meta);
  // Continues the object `etag_size` describes; refused without it.
  KivResult<std::shared_ptr<write_stream::WriteStream>> open_append_stream(
      std::string bucket, std::string key, WriteOptions options,
      std::optional<write_stream::EtagSize> etag_size, std::optional<Sse> sse);
  // The opening every write stream goes through, with the staging folder and
  // quota the caller names.
  boost::asio::awaitable<KivResult<std::shared_ptr<write_stream::WriteStream>>>
  open_write_stream_async(std::string bucket, std::string key, WriteOptions options,
                          std::optional<ObjectMeta> meta,
                          std::optional<write_stream::EtagSize> etag_size,
                          std::optional<std::string> temp_directory, std::optional<Sse> sse,
                          std::shared_ptr<QuotaLimiter> write_quota, bool from_concat);
  // Appends the sources' bytes, in order, to the existing target through one
  // write stream; the target's resulting description.
  KivResult<UniObject> concat(std::string bucket, std::string key,
                              std::vector<std::pair<std::string, std::string>> sources);
  boost::asio::awaitable<KivResult<UniObject>> concat_body(
      std::string bucket, std::string key,
      std::vector<std::pair<std::string, std::string>> sources);
  // End of write streams

  // Shortens an existing object to `new_size` through a random-write stream of
  // the client's random-write context (truncate.cpp); equal sizes do nothing,
  // a larger size is refused.
  KivResult<void> truncate(std::string bucket, std::string key, std::int64_t file_id,
                           std::int64_t new_size);
  boost::asio::awaitable<KivResult<void>> truncate_body(std::string bucket, std::string key,
                                                        std::int64_t file_id,
                                                        std::int64_t new_size);

  // Read streams (read_streams.cpp). `part_size` above 0 is the stream's largest
  // prefetch window, else the client's read part size; `prefetch_mode` starts at
  // that window, `keep_history` keeps returned chunks for backward seeks. With
  // `open_at_once` the first fetch starts before the stream is returned.
  struct ReadStreamRequest {
    std::string bucket;
    std::string key;
    std::optional<std::string> etag;
    std::optional<std::int64_t> size;
    std::optional<std::uint64_t> crc64;
    bool open_at_once = false;
    bool prefetch_mode = false;
    bool keep_history = false;
    std::optional<std::int64_t> part_size;
    std::optional<Sse> sse;
    std::optional<std::string> version_id;
    // Absent: the client's CRC setting.
    std::optional<bool> crc_check;
  };
  KivResult<std::shared_ptr<ReadStream>> open_read_stream(ReadStreamRequest request);
  boost::asio::awaitable<std::shared_ptr<ReadStream>> new_read_stream(ReadStreamRequest request);

  // Runs `body` on the client runtime from a thread outside it and waits.
  template <class T>
  KivResult<T> run_blocking(boost::asio::awaitable<KivResult<T>> body) {
    auto self = shared_from_this();
    auto result = runtime_->try_block_on(std::move(body));
    if (!result) return std::unexpected(blocking_failure(result.error()));
    return std::move(*result);
  }
  // As run_blocking, with `meanwhile` run on this thread while the body runs;
  // it must return once the body has ended (the two share a handoff that the
  // body's end closes).
  template <class T, class F>
  KivResult<T> run_blocking_with(boost::asio::awaitable<KivResult<T>> body, F&& meanwhile) {
    if (platform::async::Runtime::on_any_runtime_thread()) return run_blocking(std::move(body));
    auto self = shared_from_this();
    auto handle = runtime_->spawn_on(runtime_->caller_shard(), std::move(body));
    meanwhile();
    auto result = handle.join_blocking();
    if (!result) return std::unexpected(blocking_failure(result.error()));
    return std::move(*result);
  }

 private:
  // The working state of one mkdir.
  struct MkdirState {
    std::string bucket;
    WriteOptions options;
    std::optional<ObjectMeta> meta;
    bool create_parents = false;
    CheckExistsMode mode = CheckExistsMode::None;
    std::vector<std::string> levels;
    // Unknown (-1) until an ancestor level needs it, then 1 for a flat bucket.
    int flat_bucket = -1;
    std::string last_etag;
  };
  // Checks and writes one level of a mkdir.
  boost::asio::awaitable<KivResult<void>> mkdir_level(std::shared_ptr<MkdirState> state,
                                                      std::size_t index);
  // Whether the bucket is flat ("fns"), asked through get_bucket_type_async.
  boost::asio::awaitable<KivResult<bool>> is_flat_bucket(std::string bucket);
  static KivError blocking_failure(const platform::async::JoinError& error);
  // Fails with "kiv client is closed" once the backend was shut down.
  std::optional<KivError> refuse_if_shut_down() const;

  template <class T>
  boost::asio::awaitable<KivResult<T>> request(std::string_view action, std::string bucket,
                                               std::optional<std::string> key, UniTask<T> call);
  template <class T>
  boost::asio::awaitable<KivResult<T>> transfer(std::string_view action, std::string bucket,
                                                std::string key, std::int64_t size,
                                                UniTask<T> call);

  std::shared_ptr<ClientRuntime> runtime_;
  std::shared_ptr<UniClient> uni_client_;
  std::shared_ptr<MetricsSink> metrics_;
  OptionalRateLimiter rate_limiter_;
  std::optional<std::string> temp_folder_;
  std::optional<std::string> cache_folder_;
  std::shared_ptr<QuotaLimiter> temp_quota_;
  std::shared_ptr<QuotaLimiter> buffer_quota_;
  std::shared_ptr<BufferPool> buffer_pool_;
  std::shared_ptr<SharedPrefetch> shared_prefetch_;
  std::shared_ptr<BlockCache> block_cache_;
  std::shared_ptr<platform::async::Semaphore> shared_upload_part_semaphore_;
  std::shared_ptr<platform::async::Semaphore> shared_upload_part_copy_semaphore_;
  PartSizes part_sizes_;
  std::int64_t max_prefetch_tasks_ = 0;
  std::int64_t shared_prefetch_tasks_ = 0;
  std::int64_t max_upload_part_tasks_ = 0;
  std::int64_t shared_upload_part_tasks_ = 0;
  std::int64_t max_upload_part_copy_tasks_ = 0;
  std::int64_t shared_upload_part_copy_tasks_ = 0;
  std::int64_t max_retry_count_ = 0;
  std::int64_t read_stream_retry_count_ = 0;
  bool enable_crc_ = false;

  std::atomic<bool> closed_{false};
  std::atomic<bool> backend_shut_down_{false};

  mutable std::shared_mutex random_write_mutex_;
  std::shared_ptr<RandomWriteContextHandle> random_write_context_;

  mutable std::mutex cache_report_mutex_;
  std::optional<std::pair<platform::async::JoinHandle<void>, platform::async::CancellationToken>>
      cache_report_task_;

  std::mutex task_slot_mutex_;
  std::optional<platform::async::JoinHandle<void>> task_slot_;
};

}  // namespace kivnativeclient_core
