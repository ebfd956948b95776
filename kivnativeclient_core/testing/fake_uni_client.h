// Test double: an in-memory backend behind UniClient for the core's tests.
// Buckets (flat or hierarchical, optionally versioned) hold objects with etag,
// size, CRC-64, optional CRC-32C, storage class, type, metadata and tags; it
// lists with prefix, delimiter, tokens and start-after, keeps versions and
// delete markers and runs multipart uploads. Tests script errors per operation
// and call number, delays and gates, and read a journal of every call and the
// number of calls abandoned by cancellation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivnativeclient_core/testing/fake_gate.h"
#include "kivnativeclient_core/uni_client.h"

namespace kivnativeclient_core::test_support {

struct FakeObject {
  std::string data;
  std::string etag;
  std::uint64_t crc64 = 0;
  std::optional<std::uint32_t> crc32c;
  std::optional<orv_kiv_sdk::StorageClass> storage_class;
  // "Normal", "Appendable" or "Symlink".
  std::string object_type = "Normal";
  std::string website_redirect_location;
  ObjectMeta meta;
  TextMap tags;
  UtcTime last_modified{};
  // Set in versioned buckets.
  std::string version_id;
  std::string symlink_bucket;
  std::string symlink_key;
};

// One entry of the call journal.
struct FakeCall {
  // The UniClient method, e.g. "put_object_from_buffer", "do_get_uploaded_part".
  std::string operation;
  std::string bucket;
  std::string key;
  // Other inputs by name ("upload_id", "part_number", "version_id", "range",
  // "prefix", "new_key", ...), as text.
  std::map<std::string, std::string> args;
  // 1-based number of this call among the calls of the same operation.
  int call_number = 0;
};

class FakeUniClient : public UniClient {
 public:
  explicit FakeUniClient(BackendType type = BackendType::OrvaneKiv);
  ~FakeUniClient() override;

  // --- The stored world (no journal entries, no scripting).
  void add_bucket(std::string bucket, orv_kiv_sdk::BucketType type = orv_kiv_sdk::BucketType::Fns,
                  bool versioned = false);
  // Stores an object as a put would; returns the stored record.
  FakeObject put(std::string bucket, std::string key, std::string data, FakeObject fields = {});
  std::optional<FakeObject> object(std::string_view bucket, std::string_view key) const;
  std::vector<std::string> keys(std::string_view bucket) const;
  std::vector<std::string> upload_ids(std::string_view bucket) const;
  // Whether objects carry a CRC-32C (true by default).
  void set_report_crc32c(bool report);
  // Answers of `operation` carry no CRC-64 (0 and no CRC-64 header), as from a
  // service that sends none; the stored data keeps its checksum.
  void omit_crc64(std::string operation);
  // Bodies that `operation` answers end `missing` bytes before the length the
  // answer announces, as a connection that closed early.
  void shorten_body(std::string operation, std::size_t missing);
  // The next `times` bodies `operation` answers come in pieces of `piece_size`
  // and fail with `error` in place of their piece `break_at` (0-based), as a
  // connection reset or a read time-out there would.
  void break_bodies(std::string operation, std::size_t piece_size, std::size_t break_at,
                    std::string error, int times = 1);
  // As break_bodies, but the read of piece `hold_at` waits until it is
  // cancelled before it fails, as a read cut off when its stream closes.
  void hold_bodies(std::string operation, std::size_t piece_size, std::size_t hold_at,
                   std::string error, int times = 1);

  // --- Scripting. Errors apply after any delay and gate of the call.
  // The error for every call of `operation`, or only for its n-th call (1-based).
  void fail(std::string operation, KivError error, std::optional<int> call_number = std::nullopt);
  // The error for the next `times` calls of `operation`.
  void fail_next(std::string operation, KivError error, int times = 1);
  void clear_failures();
  void set_delay(std::string operation, std::chrono::milliseconds delay);
  // In delete_multi_objects, report `key` as failed with `code` the next `times` times.
  void fail_batch_key(std::string key, std::string code, int times = 1);
  // A gate (closed until opened) that every call of `operation` passes.
  std::shared_ptr<FakeGate> gate(std::string operation);
  // Calls of `operation` whose caller gives up on them while they are delayed
  // or held still go on to take effect, as requests the service had received.
  void finish_when_abandoned(std::string operation);

  // --- Observation (thread-safe).
  std::vector<FakeCall> calls() const;
  std::vector<FakeCall> calls(std::string_view operation) const;
  int call_count(std::string_view operation) const;
  // Calls that never completed: cancelled while delayed or held, or dropped.
  int cancelled_calls() const { return cancelled_.load(); }
  bool is_shut_down() const { return shut_down_.load(); }
  // The last credentials given to refresh_credentials.
  std::optional<std::vector<std::string>> credentials() const;

  // --- UniClient.
  UniTask<UniRequestInfo> create_bucket(std::string bucket, std::string bucket_type) override;
  UniTask<UniRequestInfo> delete_bucket(std::string bucket) override;
  UniTask<UniHeadBucketOutput> head_bucket(std::string bucket) override;
  UniTask<UniBucketTypeOutput> get_bucket_type(std::string bucket) override;
  UniTask<UniBucketQuotaOutput> get_bucket_quota(std::string bucket) override;
  UniTask<UniListBucketsOutput> list_buckets(std::optional<std::string> project_name,
                                             std::optional<std::string> bucket_type) override;
  UniTask<UniListNamespacesOutput> list_namespaces(std::string instance_id, std::int64_t limit,
                                                   std::string marker, std::string owner_type,
                                                   std::string owner_id) override;
  UniTask<UniGetNamespaceOutput> get_namespace(std::string instance_id, std::string space) override;
  UniTask<UniListObjectsOutput> list_objects(std::string bucket, std::string prefix,
                                             std::int64_t max_keys, std::string delimiter,
                                             std::string continuation_token,
                                             std::string start_after, bool list_meta) override;
  UniTask<UniListVersionsOutput> list_versions(std::string bucket, std::string prefix,
                                               std::int64_t max_keys, std::string delimiter,
                                               std::string key_marker,
                                               std::string version_id_marker) override;
  UniTask<UniHeadObjectOutput> head_object(std::string bucket, std::string key,
                                           std::optional<std::string> version_id,
                                           std::optional<Sse> sse) override;
  UniTask<UniGetFileStatusOutput> get_file_status(std::string bucket, std::string key) override;
  UniTask<UniRequestInfo> delete_object(std::string bucket, std::string key,
                                        std::optional<std::string> version_id,
                                        std::optional<std::string> if_match,
                                        bool recursive) override;
  UniTask<UniDeleteMultiObjectsOutput> delete_multi_objects(std::string bucket,
                                                            std::vector<std::string> keys) override;
  UniTask<UniGetObjectOutput> get_object(std::string bucket, std::string key,
                                         std::optional<std::string> version_id,
                                         std::optional<std::string> if_match,
                                         std::optional<std::string> range,
                                         OptionalRateLimiter rate_limiter,
                                         std::optional<Sse> sse) override;
  // Recorded as "put_object_from_buffer" with the handed CRC-64 as "crc64".
  UniTask<UniPutObjectOutput> put_object_from_buffer_with_crc64(
      std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
      std::optional<std::uint64_t> crc64, WriteOptions write_options,
      std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) override;
  UniTask<UniPutObjectOutput> put_object_from_stream(std::string bucket, std::string key,
                                                     ByteStreamPtr content,
                                                     std::int64_t content_length,
                                                     WriteOptions write_options,
                                                     std::optional<ObjectMeta> meta,
                                                     OptionalRateLimiter rate_limiter) override;
  UniTask<UniPutObjectOutput> put_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::string> content_md5, WriteOptions write_options,
      std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) override;
  UniTask<UniAppendObjectOutput> append_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::uint64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
      WriteOptions write_options, OptionalRateLimiter rate_limiter) override;
  UniTask<UniAppendObjectOutput> append_object_from_buffer(
      std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
      std::optional<std::uint64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
      WriteOptions write_options, OptionalRateLimiter rate_limiter) override;
  UniTask<UniRequestInfo> rename_object(std::string bucket, std::string key, std::string new_key,
                                        bool recursive_mkdir, bool forbid_overwrite) override;
  UniTask<UniRequestInfo> rename_folder(std::string bucket, std::string key, std::string new_key,
                                        bool recursive_mkdir, bool forbid_overwrite) override;
  UniTask<UniCopyObjectOutput> copy_object(std::string bucket, std::string key,
                                           std::string src_bucket, std::string src_key,
                                           std::optional<std::string> src_if_match,
                                           std::optional<std::string> meta_directive,
                                           WriteOptions write_options,
                                           std::optional<ObjectMeta> meta,
                                           std::optional<Sse> src_sse) override;
  UniTask<UniRequestInfo> set_object_meta(std::string bucket, std::string key,
                                          std::optional<std::string> version_id,
                                          ObjectMeta meta) override;
  UniTask<UniCreateMultipartUploadOutput> create_multipart_upload(
      std::string bucket, std::string key, WriteOptions write_options,
      std::optional<ObjectMeta> meta) override;
  // Recorded as "upload_part_from_buffer" with the handed CRC-64 as "crc64".
  UniTask<UniUploadPartOutput> upload_part_from_buffer_with_crc64(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      ByteChunks content, std::int64_t content_length, std::optional<std::uint64_t> crc64,
      OptionalRateLimiter rate_limiter, std::optional<Sse> sse) override;
  UniTask<UniUploadPartOutput> upload_part_from_stream(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      ByteStreamPtr content, std::int64_t content_length, OptionalRateLimiter rate_limiter,
      std::optional<Sse> sse) override;
  UniTask<UniUploadPartOutput> upload_part_from_file(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::string file_path, std::int64_t length, std::optional<std::string> content_md5,
      OptionalRateLimiter rate_limiter, std::optional<Sse> sse) override;
  UniTask<UniUploadPartCopyOutput> upload_part_copy(std::string bucket, std::string key,
                                                    std::string src_bucket, std::string src_key,
                                                    std::string upload_id, std::int64_t part_number,
                                                    std::optional<std::string> copy_source_range,
                                                    std::optional<std::string> src_if_match,
                                                    std::optional<Sse> sse,
                                                    std::optional<Sse> src_sse) override;
  UniTask<UniHeadUploadedPartOutput> do_head_uploaded_part(std::string bucket, std::string key,
                                                           std::string upload_id,
                                                           std::int64_t part_number,
                                                           std::optional<Sse> sse) override;
  UniTask<UniGetObjectOutput> do_get_uploaded_part(std::string bucket, std::string key,
                                                   std::string upload_id, std::int64_t part_number,
                                                   std::optional<std::string> if_match,
                                                   std::optional<std::string> range,
                                                   OptionalRateLimiter rate_limiter,
                                                   std::optional<Sse> sse) override;
  UniTask<UniCompleteMultipartUploadOutput> complete_multipart_upload(
      std::string bucket, std::string key, std::string upload_id,
      std::vector<UniUploadedPart> parts, bool forbid_overwrite,
      std::optional<std::string> if_match) override;
  UniTask<UniRequestInfo> abort_multipart_upload(std::string bucket, std::string key,
                                                 std::string upload_id) override;
  UniTask<UniListMultipartUploadsOutput> list_multipart_uploads(std::string bucket,
                                                                std::string prefix,
                                                                std::string key_marker,
                                                                std::string upload_id_marker,
                                                                std::int64_t max_uploads) override;
  UniTask<UniRequestInfo> put_object_tags(std::string bucket, std::string key,
                                          TextMap tags) override;
  UniTask<UniGetObjectTagsOutput> get_object_tags(std::string bucket, std::string key) override;
  UniTask<UniRequestInfo> delete_object_tags(std::string bucket, std::string key) override;
  UniTask<UniRequestInfo> put_symlink(std::string bucket, std::string key,
                                      std::string target_bucket, std::string target_key,
                                      WriteOptions write_options,
                                      std::optional<ObjectMeta> meta) override;
  UniTask<UniGetSymlinkOutput> get_symlink(std::string bucket, std::string key) override;
  UniTask<UniPreSignedUrlOutput> pre_signed_url(std::string http_method, std::string bucket,
                                                std::string key, std::int64_t expires,
                                                TextMap header, TextMap query,
                                                std::string alternative_endpoint,
                                                std::optional<bool> is_custom_domain,
                                                bool sign_all_headers) override;
  boost::asio::awaitable<void> shutdown() override;
  UniTask<void> refresh_credentials(std::string access_key, std::string secret_key,
                                    std::optional<std::string> security_token) override;
  std::string_view directory_header_name() const override;
  BackendType backend_type() const override { return type_; }

 private:
  struct State;
  class Call;

  Call begin(std::string operation, std::string bucket, std::string key,
             std::map<std::string, std::string> args = {});
  // Delay, gate and scripted error of a call; an error ends the call.
  boost::asio::awaitable<std::optional<KivError>> prelude(Call& call);
  UniRequestInfo next_request_info(HeaderMap header = {});
  KivError refuse(std::string_view operation) const;
  // The work of the upload operations once the body is in memory; run under the lock.
  KivResult<UniPutObjectOutput> put_locked(const std::string& bucket, const std::string& key,
                                           std::string data, const WriteOptions& write_options,
                                           const std::optional<ObjectMeta>& meta);
  KivResult<UniUploadPartOutput> part_locked(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id, std::int64_t part_number,
                                             std::string data);
  KivResult<UniAppendObjectOutput> append_locked(const std::string& bucket, const std::string& key,
                                                 std::string data,
                                                 std::optional<std::uint64_t> offset,
                                                 const WriteOptions& write_options);

  const BackendType type_;
  std::unique_ptr<State> state_;
  std::atomic<int> cancelled_{0};
  std::atomic<bool> shut_down_{false};
};

}  // namespace kivnativeclient_core::test_support
