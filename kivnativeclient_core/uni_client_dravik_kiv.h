// DravikKivClient: the internal object-store backend of the core, the
// UniClient interface implemented over per-bucket clients of the internal SDK,
// kept in a read set and a write set, with its construction from the core's
// client options.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivnativeclient_core/kiv_client/config.h"
#include "kivnativeclient_core/uni_client.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/client_set.h"

namespace kiv_sdk {
// A forward declaration is enough here because the header handles this type through shared_ptr and
// an alias; a source file that calls its methods includes kiv_sdk/kiv.h itself.
class InternalKivClient;
}

namespace kivnativeclient_core {

// What the adapter is built from, in the order the core hands the values over.
struct DravikKivOptions {
  // Shared ownership: every copy of the options keeps the runtime alive, so a holder of the
  // options need not track its lifetime separately.
  std::shared_ptr<ClientRuntime> runtime;
  uni_client_dravik_kiv::DravikKivEndpoint endpoint;
  // Also decides what can happen later: access keys can be replaced through refresh_credentials,
  // while identity tokens leave that call with nothing it may change.
  AuthMode auth;
  std::uint64_t max_retry_count = 3;
  bool enable_crc = true;
  // Absent: connection 10000 ms, request 120000 ms, 10000 connections, idle 60000 ms.
  std::optional<ConnectionOptions> timeouts;
  // Product token and version, added to the User-Agent.
  std::optional<std::pair<std::string, std::string>> user_agent_product;
  bool enable_verify_ssl = true;
  // An absent value differs from an explicit 0, so code that reads this field has to test for
  // presence before it looks at the number.
  std::optional<std::uint64_t> server_timeout_secs;
  // The environment the SDK clients read ("TEST_KIVAPI_ADDR", "KIV_FORCE_QSN").
  kiv_sdk::config::EnvReader env = kiv_sdk::config::read_env;
};

// A request first picks a set, then asks sdk_client for that set's client of the bucket, and then
// awaits the SDK call; a failure at any of these steps comes back as the error of the result. The
// sets hold separate maps, so a bucket used through both has an entry in each. A credential
// refresh therefore has to reach both sets, and code that touches one set alone leaves the other
// on its earlier keys.
class DravikKivClient final : public UniClient {
  // This private tag lets the constructor be public, as std::make_shared needs, while its first
  // parameter has a type that code outside the class cannot name. Callers are meant to go through
  // create(), which checks the authentication choice first.
  struct Passkey {};

 public:
  using SdkClient = kiv_sdk::InternalKivClient;
  using ClientSet = uni_client_dravik_kiv::SdkClientSet;

  // Checks the authentication choice and builds the two (empty) client sets;
  // no SDK client is made before the first request of a bucket.
  static KivResult<std::shared_ptr<DravikKivClient>> create(DravikKivOptions options);

  // Takes over both sets, and neither pointer may be null, because rclient() and wclient()
  // dereference them without a test. The value of access_keys is fixed for the life of the object,
  // as the field that holds it is const, so switching to another kind of authentication takes a
  // new DravikKivClient.
  DravikKivClient(Passkey, std::unique_ptr<ClientSet> rclient, std::unique_ptr<ClientSet> wclient,
                  bool access_keys);
  // A destructor cannot co_await, so an owner that wants the release of the SDK clients awaited
  // has to run shutdown() to its end before it lets the object go.
  ~DravikKivClient() override;

  // The reference points into a set this object owns, so it must not be kept longer than the
  // object itself.
  ClientSet& rclient() { return *rclient_; }
  // copy_object and set_object_meta draw their clients from this set, and a rename reaches it
  // through copy_object. A method moved to the other set would also move to that set's settings
  // and cached clients.
  ClientSet& wclient() { return *wclient_; }

  // The set's client for the bucket, made on first use.
  boost::asio::awaitable<KivResult<std::shared_ptr<SdkClient>>> sdk_client(ClientSet& set,
                                                                           std::string bucket);

  // Strings and containers are taken by value here and in the methods below because a coroutine
  // can still be suspended after the caller's expression has ended; a reference parameter could
  // then dangle, while a value lives in the coroutine's frame. The frame does not own the object
  // behind "this", so the caller has to keep the client alive until the task has finished.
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
  // rename_object uses this as its second step, with no version, no if_match and recursive off. A
  // change in how that combination is treated therefore changes renames too.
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
  // The checksum is optional because 0 is itself a possible CRC-64 value and so could not stand
  // for "not given". Test for presence, not for a nonzero number.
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
  // Both offset and pre_hash_crc64 are optional because zero is a real value for each: offset 0 is
  // the start of the object, and 0 is a possible checksum. Treating an absent value as 0 would
  // merge two different requests.
  UniTask<UniAppendObjectOutput> append_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::uint64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
      WriteOptions write_options, OptionalRateLimiter rate_limiter) override;
  UniTask<UniAppendObjectOutput> append_object_from_buffer(
      std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
      std::optional<std::uint64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
      WriteOptions write_options, OptionalRateLimiter rate_limiter) override;
  // Built from copy_object and delete_object, so it costs two requests and takes on the limits of
  // both. Asking for recursive_mkdir is refused before anything is sent. With forbid_overwrite
  // set, the condition applies to new_key, the target of the copy. On success the returned request
  // info belongs to the copy, not to the delete.
  UniTask<UniRequestInfo> rename_object(std::string bucket, std::string key, std::string new_key,
                                        bool recursive_mkdir, bool forbid_overwrite) override;
  UniTask<UniRequestInfo> rename_folder(std::string bucket, std::string key, std::string new_key,
                                        bool recursive_mkdir, bool forbid_overwrite) override;
  // The first bucket and key name the target, the src_ pair names the source. The source must lie
  // in the same bucket: for target bucket "a", src_bucket may be "a" or empty, and "b" is an
  // error. A storage class other than "STANDARD", a directive other than "COPY" and any encryption
  // option are refused instead of being ignored. The etag in the output is left empty, so callers
  // must not compare it.
  UniTask<UniCopyObjectOutput> copy_object(std::string bucket, std::string key,
                                           std::string src_bucket, std::string src_key,
                                           std::optional<std::string> src_if_match,
                                           std::optional<std::string> meta_directive,
                                           WriteOptions write_options,
                                           std::optional<ObjectMeta> meta,
                                           std::optional<Sse> src_sse) override;
  // Sends the given metadata as it stands, without first reading what the object has, so a field
  // left empty by the caller is not filled in from the object. A metadata_directive inside meta is
  // refused, and an absent version_id is passed on as an empty string.
  UniTask<UniRequestInfo> set_object_meta(std::string bucket, std::string key,
                                          std::optional<std::string> version_id,
                                          ObjectMeta meta) override;
  UniTask<UniCreateMultipartUploadOutput> create_multipart_upload(
      std::string bucket, std::string key, WriteOptions write_options,
      std::optional<ObjectMeta> meta) override;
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
  // Releases the SDK clients of the write set, then of the read set.
  boost::asio::awaitable<void> shutdown() override;
  // Access keys only; stored clients are updated in place while both the old
  // and the new secret key are set, else both sets are cleared. Of refreshes
  // that overlap, the one begun last wins in both sets.
  UniTask<void> refresh_credentials(std::string access_key, std::string secret_key,
                                    std::optional<std::string> security_token) override;

  // Runs `pause` in every refresh between the write set and the read set, so
  // that a test can hold one refresh there while another runs. Set it before
  // any refresh starts.
  void pause_between_sets_for_testing(std::function<void()> pause) {
    // A plain assignment with no lock: a refresh that read the function during this write would be
    // a data race, which is why it has to be set beforehand.
    pause_between_sets_ = std::move(pause);
  }

  std::string_view directory_header_name() const override { return kKivDirectoryHeader; }
  // Lets code that holds a UniClient pointer tell which backend is behind it without a
  // dynamic_cast.
  BackendType backend_type() const override { return BackendType::DravikKiv; }

 private:
  // The order of these two fields matters: members are destroyed in reverse, so the write set goes
  // before the read set, the same order shutdown() keeps.
  std::unique_ptr<ClientSet> rclient_;
  // Each set has its own lock, so during a refresh the two can hold different keys for a while.
  // The order number given to both settles overlaps: if refresh 2 reaches the read set before
  // refresh 1, that set skips 1 when it arrives, and both sets end up with the keys of 2.
  std::unique_ptr<ClientSet> wclient_;
  // False with identity tokens, which are never refreshed.
  const bool access_keys_;
  // Numbers the refreshes in the order they begin.
  std::atomic<std::uint64_t> refresh_order_{0};
  // Empty unless a test fills it. Calling an empty std::function throws std::bad_function_call, so
  // it has to be tested before it is called.
  std::function<void()> pause_between_sets_;
};

// The core's options turned into the adapter's.
DravikKivOptions dravik_kiv_options(const BackendInputs& inputs);

// The internal entry of the default backend factory.
KivResult<std::shared_ptr<UniClient>> make_dravik_kiv_backend(const BackendInputs& inputs);

}  // namespace kivnativeclient_core
