// UniClient: the one interface through which the core reaches a storage backend
// (public cloud, internal object store, file space), with the backend-neutral
// result records that every implementation fills in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivnativeclient_core/options.h"
#include "orv_kiv_sdk/constant.h"
#include "orv_kiv_sdk/error.h"
#include "platform/bytes/byte_stream.h"
#include "platform/bytes/bytes.h"
#include "platform/time/utc_time.h"

namespace orv_kiv_sdk {
// Forward declarations are enough here because the limiters are held through shared_ptr, which may
// be copied and destroyed with an incomplete type. Code that creates or calls a limiter needs the
// full definition.
class RateLimiter;
}
namespace orv_pel_sdk::rate_limiter {
class RateLimiter;
}
namespace kiv_sdk {
class RateLimiter;
}

namespace kivnativeclient_core {

// The numbers follow the order of the alternatives in UniRateLimiter::limiter, and kind()
// translates between the two; a change to one order has to be made in the other and in kind().
enum class BackendType : std::uint8_t { OrvaneKiv = 0, OrvanePel = 1, DravikKiv = 2 };

using HeaderMap = orv_kiv_sdk::HeaderMap;
using TextMap = std::map<std::string, std::string>;
using UtcTime = platform::time::UtcTime;

// The last member of every result record.
struct UniRequestInfo {
  std::string request_id;
  HeaderMap header;
  // Stays 0 until a backend fills it in, which is no valid HTTP status.
  std::int64_t status_code = 0;
  // Compares the request id and the headers as well, so the records of two separate requests
  // normally differ even when both had the same outcome.
  bool operator==(const UniRequestInfo&) const = default;
};

// Body of the from-buffer operations: chunks taken in order. Absent and present
// but empty are distinct (no body versus an empty one).
using ByteChunks = std::optional<std::vector<platform::bytes::Bytes>>;
// Body of the from-stream operations and of object reads; null means no body.
using ByteStreamPtr = std::unique_ptr<platform::bytes::ByteStream>;

// The client's traffic limiter, of the kind of one SDK (numbered like
// BackendType). A backend uses only a limiter of its own kind.
struct UniRateLimiter {
  // The position of each alternative carries meaning, see kind(). A default-constructed value
  // holds a null pointer of the first type and reports OrvaneKiv, so "no limiter" is better passed
  // as an empty OptionalRateLimiter.
  std::variant<std::shared_ptr<orv_kiv_sdk::RateLimiter>,
               std::shared_ptr<orv_pel_sdk::rate_limiter::RateLimiter>,
               std::shared_ptr<kiv_sdk::RateLimiter>>
      limiter;

  // Looks at which alternative is held and not at the pointer in it, so a null limiter still has a
  // kind. A held kiv_sdk::RateLimiter, for example, has index 2 and gives DravikKiv.
  BackendType kind() const {
    switch (limiter.index()) {
      case 0:
        return BackendType::OrvaneKiv;
      case 1:
        return BackendType::OrvanePel;
      // Takes index 2 and whatever else is not listed above; a fourth alternative would be
      // reported as DravikKiv unless it gets its own case.
      default:
        return BackendType::DravikKiv;
    }
  }
};
using OptionalRateLimiter = std::optional<UniRateLimiter>;

// Used both for a single head result and for the entries of a listing. The optional members
// separate "not given" from a real value, while the plain ones fall back to an empty text or 0.
struct UniObject {
  std::string bucket;
  std::string key;
  std::string etag;
  std::string object_type;
  std::string website_redirect_location;
  ObjectMeta meta;
  // 0 is a possible CRC-32C, so test for presence before comparing.
  std::optional<std::uint32_t> crc32c;
  std::int64_t size = 0;
  // Has no separate state for "not given": an unfilled field reads as 0.
  std::uint64_t crc64 = 0;
  std::optional<UtcTime> last_modified;
  // Has three states. Testing the optional itself only tells whether the answer is known; a
  // present false also passes that test, so read the value or use value_or(false).
  std::optional<bool> is_dir;
  std::optional<orv_kiv_sdk::StorageClass> storage_class;
  bool operator==(const UniObject&) const = default;
};

// Wraps the same UniObject that listings return, so code that handles a listed entry can also take
// a head result.
struct UniHeadObjectOutput {
  UniObject object;
  UniRequestInfo request_info;
};

// Also the result of reading an uploaded part. The caller reads the body to its end.
struct UniGetObjectOutput {
  std::string content_range;
  std::string etag;
  // Absent when no CRC-32C is known, so that a checksum of 0 can still be compared.
  std::optional<std::uint32_t> crc32c;
  std::uint64_t crc64 = 0;
  // Starts at -1 so that a size nobody filled in cannot be mistaken for an empty object of size 0.
  std::int64_t size = -1;
  // Owned by this record, which can therefore be moved but not copied. Reading it can still fail
  // after the call itself succeeded, because each chunk comes with its own result; check for an
  // error until the end is reached.
  ByteStreamPtr body;
  UniRequestInfo request_info;
};

// Unlike UniObject, this record carries its checksums as text, so they have to be parsed before
// they can be compared with the numeric ones.
struct UniGetFileStatusOutput {
  std::string key;
  // The checksum texts as the service gave them.
  std::string crc32;
  std::string crc64;
  std::string etag;
  std::string object_type;
  // The CRC-32 as plain decimal text; absent when the service gave none.
  std::optional<std::string> normalized_crc32;
  std::int64_t size = 0;
  std::optional<UtcTime> last_modified;
  UniRequestInfo request_info;
};

// Stands for a group of keys that share a beginning up to the delimiter. With delimiter "/", the
// keys a/1 and a/2 are listed as the one prefix a/.
struct UniCommonPrefix {
  std::string prefix;
  // An absent map means that no metadata was given, a present empty one that there is none; the
  // equality below treats the two as different.
  std::optional<TextMap> meta;
  std::optional<UtcTime> last_modified;
  std::optional<bool> is_dir;
  bool operator==(const UniCommonPrefix&) const = default;
};

// One page of a listing. While is_truncated is set, next_continuation_token goes back into
// list_objects as continuation_token, with the other arguments kept the same. A page may hold only
// common prefixes, so an empty objects list does not mean that the listing has ended.
struct UniListObjectsOutput {
  std::vector<UniObject> objects;
  std::vector<UniCommonPrefix> common_prefixes;
  // Empty when there is none.
  std::string next_continuation_token;
  bool is_truncated = false;
  UniRequestInfo request_info;
};

// Several entries may share one key and differ in version_id, so a map over versions needs both as
// its key.
struct UniObjectVersion {
  std::string bucket;
  std::string key;
  std::string version_id;
  std::string etag;
  std::string object_type;
  ObjectMeta meta;
  std::optional<std::uint32_t> crc32c;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  std::optional<UtcTime> last_modified;
  bool is_latest = false;
  std::optional<orv_kiv_sdk::StorageClass> storage_class;
  bool operator==(const UniObjectVersion&) const = default;
};

// Records a deletion in a versioned bucket. It has a version id of its own but no data, hence no
// size, etag or checksum.
struct UniDeleteMarker {
  std::string bucket;
  std::string key;
  std::string version_id;
  std::optional<UtcTime> last_modified;
  bool is_latest = false;
  bool operator==(const UniDeleteMarker&) const = default;
};

// Versions and delete markers sit in separate lists, so the order between a version and a marker
// of the same key is not kept here; is_latest and last_modified help to relate them.
struct UniListVersionsOutput {
  std::vector<UniObjectVersion> versions;
  std::vector<UniDeleteMarker> delete_markers;
  std::vector<UniCommonPrefix> common_prefixes;
  // Goes back into list_versions together with next_version_id_marker. The versions of one key can
  // be split over two pages, and the key alone would not tell where to resume.
  std::string next_key_marker;
  std::string next_version_id_marker;
  bool is_truncated = false;
  UniRequestInfo request_info;
};

// Holds the same five texts as UniBucket, but flat and with the request information; a new bucket
// property has to be added to both.
struct UniHeadBucketOutput {
  std::string name;
  std::string creation_date;
  std::string az_redundancy;
  std::string bucket_type;
  std::string project_name;
  UniRequestInfo request_info;
};

struct UniBucket {
  std::string name;
  // Kept as text, unlike the UtcTime used for objects, so it must be parsed before dates are
  // compared.
  std::string creation_date;
  std::string az_redundancy;
  std::string bucket_type;
  std::string project_name;
  bool operator==(const UniBucket&) const = default;
};

struct UniListBucketsOutput {
  std::vector<UniBucket> buckets;
  UniRequestInfo request_info;
};

struct UniBucketTypeOutput {
  // Starts as Fns, so a backend that does not set it reports that type; implementations should
  // return an error when they cannot tell.
  orv_kiv_sdk::BucketType bucket_type = orv_kiv_sdk::BucketType::Fns;
  UniRequestInfo request_info;
};

// The two quota texts are present or absent together, whereas the usage is independent of them.
// All are texts, so arithmetic on them needs parsing first.
struct UniBucketQuotaOutput {
  // The quota and the storage-size quota.
  std::optional<std::pair<std::string, std::string>> quota;
  // The storage size used.
  std::optional<std::string> usage;
  UniRequestInfo request_info;
};

struct UniNamespace {
  std::string instance_id;
  std::string space_id;
  std::string name;
  std::string owner_type;
  std::string owner_id;
  TextMap meta;
  bool operator==(const UniNamespace&) const = default;
};

// Pages by a single marker: next_marker becomes the marker argument of the next list_namespaces
// call while is_truncated is set.
struct UniListNamespacesOutput {
  std::vector<UniNamespace> namespaces;
  std::string next_marker;
  bool is_truncated = false;
  UniRequestInfo request_info;
};

struct UniGetNamespaceOutput {
  // The trailing underscore is needed because namespace is a C++ keyword.
  UniNamespace namespace_;
  UniRequestInfo request_info;
};

struct UniPutObjectOutput {
  std::string etag;
  // 0 when the service sent none.
  std::uint64_t crc64 = 0;
  // Absent and 0 are distinct here, in contrast to crc64 above.
  std::optional<std::uint32_t> crc32c;
  UniRequestInfo request_info;
};

// Feeds the next append: next_append_offset is passed as offset, and the object's crc64 as
// pre_hash_crc64. After 100 bytes are appended at offset 0, the next offset is 100.
struct UniAppendObjectOutput {
  std::uint64_t next_append_offset = 0;
  std::uint64_t crc64 = 0;
  std::optional<std::uint32_t> crc32c;
  UniRequestInfo request_info;
};

struct UniCopyObjectOutput {
  std::string etag;
  UniRequestInfo request_info;
};

// The upload id ties the part uploads to the later completion or abort, so it has to be kept until
// one of those has succeeded.
struct UniCreateMultipartUploadOutput {
  std::string upload_id;
  UniRequestInfo request_info;
};

// The etag and part_number together make the UniUploadedPart entry that the completion needs, so
// keep both for every part.
struct UniUploadPartOutput {
  std::string etag;
  std::int64_t part_number = 0;
  // 0 when the service sent none.
  std::uint64_t crc64 = 0;
  UniRequestInfo request_info;
};

// Has no checksum member, so a copied part cannot be checked by CRC from this record alone. Its
// etag and part_number go into the completion list like those of an uploaded part.
struct UniUploadPartCopyOutput {
  std::string etag;
  std::int64_t part_number = 0;
  UniRequestInfo request_info;
};

// The description of an uploaded part (no backend answers it today).
struct UniHeadUploadedPartOutput {
  std::int64_t part_number = 0;
  std::string etag;
  std::int64_t size = 0;
  std::optional<UtcTime> last_modified;
  UniRequestInfo request_info;
};

// One entry of a completion's part list.
struct UniUploadedPart {
  // The default 0 is only a placeholder, since valid part numbers start at 1.
  std::int64_t part_number = 0;
  std::string etag;
  bool operator==(const UniUploadedPart&) const = default;
};
using UniCompletedPart = UniUploadedPart;

struct UniCompleteMultipartUploadOutput {
  std::string etag;
  std::optional<std::uint32_t> crc32c;
  // The CRC-64 of the whole object; 0 when the service sent none.
  std::uint64_t crc64 = 0;
  UniRequestInfo request_info;
};

struct UniListedUpload {
  std::string key;
  std::string upload_id;
  bool operator==(const UniListedUpload&) const = default;
};

// Entries are identified by key and upload id together, because one key can have several uploads
// in progress. For that reason paging also needs both markers.
struct UniListMultipartUploadsOutput {
  std::vector<UniListedUpload> uploads;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  bool is_truncated = false;
  UniRequestInfo request_info;
};

struct UniDeletedObject {
  std::string key;
  bool delete_marker = false;
  bool operator==(const UniDeletedObject&) const = default;
};

// Belongs to a single key; the failure of one key does not turn the whole request into an error.
struct UniDeleteError {
  std::string key;
  std::string code;
  std::string message;
  bool operator==(const UniDeleteError&) const = default;
};

// A successful call can still carry failures, so check errors before treating all the keys as
// deleted.
struct UniDeleteMultiObjectsOutput {
  std::vector<UniDeletedObject> deleted;
  std::vector<UniDeleteError> errors;
  UniRequestInfo request_info;
};

struct UniGetObjectTagsOutput {
  TextMap tags;
  UniRequestInfo request_info;
};

struct UniGetSymlinkOutput {
  std::string target_bucket;
  std::string target_key;
  std::optional<UtcTime> last_modified;
  UniRequestInfo request_info;
};

// No request is made for a pre-signed URL, so there is no request information.
struct UniPreSignedUrlOutput {
  std::string signed_url;
  TextMap signed_header;
};

// The result carries a failure as a value, so callers test it instead of relying on an exception.
// An Asio coroutine starts only when it is awaited; creating the task and dropping it sends
// nothing.
template <class T>
using UniTask = boost::asio::awaitable<KivResult<T>>;

// Shared by the client and its long operations; every operation may run
// concurrently from many tasks, so implementations guard their own state.
// Inputs are taken by value: an operation owns its texts and records. Callers
// hold the backend (shared_ptr) until the operations they await have finished.
class UniClient {
 public:
  // Virtual so that deleting through a UniClient pointer also runs the backend's own destructor.
  virtual ~UniClient() = default;

  // Takes the type as text, whereas get_bucket_type returns it as an enum value.
  virtual UniTask<UniRequestInfo> create_bucket(std::string bucket, std::string bucket_type) = 0;
  virtual UniTask<UniRequestInfo> delete_bucket(std::string bucket) = 0;
  virtual UniTask<UniHeadBucketOutput> head_bucket(std::string bucket) = 0;
  virtual UniTask<UniBucketTypeOutput> get_bucket_type(std::string bucket) = 0;
  virtual UniTask<UniBucketQuotaOutput> get_bucket_quota(std::string bucket) = 0;
  virtual UniTask<UniListBucketsOutput> list_buckets(std::optional<std::string> project_name,
                                                     std::optional<std::string> bucket_type) = 0;
  // The first page takes an empty marker, later ones the next_marker of the page before.
  virtual UniTask<UniListNamespacesOutput> list_namespaces(std::string instance_id,
                                                           std::int64_t limit, std::string marker,
                                                           std::string owner_type,
                                                           std::string owner_id) = 0;
  virtual UniTask<UniGetNamespaceOutput> get_namespace(std::string instance_id,
                                                       std::string space) = 0;
  // Empty texts leave their parameter unset.
  virtual UniTask<UniListObjectsOutput> list_objects(std::string bucket, std::string prefix,
                                                     std::int64_t max_keys, std::string delimiter,
                                                     std::string continuation_token,
                                                     std::string start_after, bool list_meta) = 0;
  // Both markers come from the same previous page; do not combine values from different pages.
  virtual UniTask<UniListVersionsOutput> list_versions(std::string bucket, std::string prefix,
                                                       std::int64_t max_keys, std::string delimiter,
                                                       std::string key_marker,
                                                       std::string version_id_marker) = 0;
  // Without a version_id the request concerns the current version of the object.
  virtual UniTask<UniHeadObjectOutput> head_object(std::string bucket, std::string key,
                                                   std::optional<std::string> version_id,
                                                   std::optional<Sse> sse) = 0;
  virtual UniTask<UniGetFileStatusOutput> get_file_status(std::string bucket, std::string key) = 0;
  // With if_match the deletion is conditional on the object's current ETag, which protects a newer
  // object from being removed by a caller that saw an older one.
  virtual UniTask<UniRequestInfo> delete_object(std::string bucket, std::string key,
                                                std::optional<std::string> version_id,
                                                std::optional<std::string> if_match,
                                                bool recursive) = 0;
  // Reports per key, so look into the errors list of the result even when the call succeeds.
  virtual UniTask<UniDeleteMultiObjectsOutput> delete_multi_objects(
      std::string bucket, std::vector<std::string> keys) = 0;
  // `range` is "bytes=start-end".
  virtual UniTask<UniGetObjectOutput> get_object(std::string bucket, std::string key,
                                                 std::optional<std::string> version_id,
                                                 std::optional<std::string> if_match,
                                                 std::optional<std::string> range,
                                                 OptionalRateLimiter rate_limiter,
                                                 std::optional<Sse> sse) = 0;
  // A negative content length is "not declared". `crc64`, when given, is the
  // CRC-64 of `content` as the caller computed it: a backend that checks
  // uploads by CRC-64 takes it instead of reading the bytes again.
  virtual UniTask<UniPutObjectOutput> put_object_from_buffer_with_crc64(
      std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
      std::optional<std::uint64_t> crc64, WriteOptions write_options,
      std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) = 0;
  // Not virtual: backends implement just the _with_crc64 form and this one passes no checksum. It
  // is no coroutine itself but returns the inner task, with the arguments moved into it.
  UniTask<UniPutObjectOutput> put_object_from_buffer(std::string bucket, std::string key,
                                                     ByteChunks content,
                                                     std::int64_t content_length,
                                                     WriteOptions write_options,
                                                     std::optional<ObjectMeta> meta,
                                                     OptionalRateLimiter rate_limiter) {
    return put_object_from_buffer_with_crc64(std::move(bucket), std::move(key), std::move(content),
                                             content_length, std::nullopt, std::move(write_options),
                                             std::move(meta), std::move(rate_limiter));
  }
  // Takes over the stream, which is consumed as it is read. To send the data again after a
  // failure, the caller has to supply a new stream.
  virtual UniTask<UniPutObjectOutput> put_object_from_stream(std::string bucket, std::string key,
                                                             ByteStreamPtr content,
                                                             std::int64_t content_length,
                                                             WriteOptions write_options,
                                                             std::optional<ObjectMeta> meta,
                                                             OptionalRateLimiter rate_limiter) = 0;
  // The path is passed instead of the data, so the file has to stay in place and unchanged until
  // the task has finished.
  virtual UniTask<UniPutObjectOutput> put_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::string> content_md5, WriteOptions write_options,
      std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) = 0;
  // `offset` is where the data is appended; `pre_hash_crc64` the object's CRC-64 so far.
  virtual UniTask<UniAppendObjectOutput> append_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::uint64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
      WriteOptions write_options, OptionalRateLimiter rate_limiter) = 0;
  // offset and pre_hash_crc64 mean the same as for append_object_from_file; only the source of the
  // data differs.
  virtual UniTask<UniAppendObjectOutput> append_object_from_buffer(
      std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
      std::optional<std::uint64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
      WriteOptions write_options, OptionalRateLimiter rate_limiter) = 0;
  virtual UniTask<UniRequestInfo> rename_object(std::string bucket, std::string key,
                                                std::string new_key, bool recursive_mkdir,
                                                bool forbid_overwrite) = 0;
  virtual UniTask<UniRequestInfo> rename_folder(std::string bucket, std::string key,
                                                std::string new_key, bool recursive_mkdir,
                                                bool forbid_overwrite) = 0;
  // `meta_directive` is "COPY", "REPLACE" or "REPLACE_NEW".
  virtual UniTask<UniCopyObjectOutput> copy_object(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
      WriteOptions write_options, std::optional<ObjectMeta> meta, std::optional<Sse> src_sse) = 0;
  virtual UniTask<UniRequestInfo> set_object_meta(std::string bucket, std::string key,
                                                  std::optional<std::string> version_id,
                                                  ObjectMeta meta) = 0;
  // Metadata and write options are given here, because neither the part uploads nor the completion
  // accept them, apart from the completion's own overwrite conditions.
  virtual UniTask<UniCreateMultipartUploadOutput> create_multipart_upload(
      std::string bucket, std::string key, WriteOptions write_options,
      std::optional<ObjectMeta> meta) = 0;
  // `crc64` as for put_object_from_buffer_with_crc64.
  virtual UniTask<UniUploadPartOutput> upload_part_from_buffer_with_crc64(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      ByteChunks content, std::int64_t content_length, std::optional<std::uint64_t> crc64,
      OptionalRateLimiter rate_limiter, std::optional<Sse> sse) = 0;
  // Forwards like put_object_from_buffer, with no checksum known, so a backend overrides only the
  // _with_crc64 form.
  UniTask<UniUploadPartOutput> upload_part_from_buffer(std::string bucket, std::string key,
                                                       std::string upload_id,
                                                       std::int64_t part_number, ByteChunks content,
                                                       std::int64_t content_length,
                                                       OptionalRateLimiter rate_limiter,
                                                       std::optional<Sse> sse) {
    return upload_part_from_buffer_with_crc64(
        std::move(bucket), std::move(key), std::move(upload_id), part_number, std::move(content),
        content_length, std::nullopt, std::move(rate_limiter), std::move(sse));
  }
  // The stream is used up by one attempt, so repeating the part takes a fresh one with the same
  // bytes.
  virtual UniTask<UniUploadPartOutput> upload_part_from_stream(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      ByteStreamPtr content, std::int64_t content_length, OptionalRateLimiter rate_limiter,
      std::optional<Sse> sse) = 0;
  // A negative length sends the whole file.
  virtual UniTask<UniUploadPartOutput> upload_part_from_file(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::string file_path, std::int64_t length, std::optional<std::string> content_md5,
      OptionalRateLimiter rate_limiter, std::optional<Sse> sse) = 0;
  // `copy_source_range` is "bytes=start-end".
  virtual UniTask<UniUploadPartCopyOutput> upload_part_copy(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
      std::optional<std::string> src_if_match, std::optional<Sse> sse,
      std::optional<Sse> src_sse) = 0;

  // Checks the upload id, then the part number, before anything is sent; then
  // returns what do_head_uploaded_part returns.
  UniTask<UniHeadUploadedPartOutput> head_uploaded_part(std::string bucket, std::string key,
                                                        std::string upload_id,
                                                        std::int64_t part_number,
                                                        std::optional<Sse> sse);
  // The hook that backends implement. It is public, but calling it directly skips the checks, so
  // callers should use head_uploaded_part; an implementation may then count on a non-empty upload
  // id and a part number of at least 1.
  virtual UniTask<UniHeadUploadedPartOutput> do_head_uploaded_part(std::string bucket,
                                                                   std::string key,
                                                                   std::string upload_id,
                                                                   std::int64_t part_number,
                                                                   std::optional<Sse> sse) = 0;
  // The same checks, then do_get_uploaded_part.
  UniTask<UniGetObjectOutput> get_uploaded_part(std::string bucket, std::string key,
                                                std::string upload_id, std::int64_t part_number,
                                                std::optional<std::string> if_match,
                                                std::optional<std::string> range,
                                                OptionalRateLimiter rate_limiter,
                                                std::optional<Sse> sse);
  // Reached through get_uploaded_part with the same guarantees. The body of the result still has
  // to be read by the caller.
  virtual UniTask<UniGetObjectOutput> do_get_uploaded_part(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::optional<std::string> if_match, std::optional<std::string> range,
      OptionalRateLimiter rate_limiter, std::optional<Sse> sse) = 0;

  // Each entry of parts pairs a part number with the etag returned when that part was uploaded or
  // copied. Both conditions are applied here because this is the step at which the object appears
  // under its key.
  virtual UniTask<UniCompleteMultipartUploadOutput> complete_multipart_upload(
      std::string bucket, std::string key, std::string upload_id,
      std::vector<UniUploadedPart> parts, bool forbid_overwrite,
      std::optional<std::string> if_match) = 0;
  // Ends an upload that will not be completed, so that the parts already stored can be released.
  virtual UniTask<UniRequestInfo> abort_multipart_upload(std::string bucket, std::string key,
                                                         std::string upload_id) = 0;
  // Both markers are empty for the first page and then come from next_key_marker and
  // next_upload_id_marker.
  virtual UniTask<UniListMultipartUploadsOutput> list_multipart_uploads(
      std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
      std::int64_t max_uploads) = 0;
  virtual UniTask<UniRequestInfo> put_object_tags(std::string bucket, std::string key,
                                                  TextMap tags) = 0;
  virtual UniTask<UniGetObjectTagsOutput> get_object_tags(std::string bucket, std::string key) = 0;
  virtual UniTask<UniRequestInfo> delete_object_tags(std::string bucket, std::string key) = 0;
  // Of `write_options`, sse and if_match apply.
  virtual UniTask<UniRequestInfo> put_symlink(std::string bucket, std::string key,
                                              std::string target_bucket, std::string target_key,
                                              WriteOptions write_options,
                                              std::optional<ObjectMeta> meta) = 0;
  // Returns where the link points, not the content or the properties of the target object.
  virtual UniTask<UniGetSymlinkOutput> get_symlink(std::string bucket, std::string key) = 0;
  // `expires` in seconds; `alternative_endpoint` replaces the configured one when
  // not empty; an absent `is_custom_domain` means the client's own setting.
  virtual UniTask<UniPreSignedUrlOutput> pre_signed_url(std::string http_method, std::string bucket,
                                                        std::string key, std::int64_t expires,
                                                        TextMap header, TextMap query,
                                                        std::string alternative_endpoint,
                                                        std::optional<bool> is_custom_domain,
                                                        bool sign_all_headers) = 0;
  // Releases the backend's connections and clients when the client closes.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Can arrive while other operations are running, so an implementation has to swap the keys and
  // the token as one unit; a request signed with a mixture of old and new values would be refused.
  virtual UniTask<void> refresh_credentials(std::string access_key, std::string secret_key,
                                            std::optional<std::string> security_token) = 0;

  // The response header that marks a directory object.
  virtual std::string_view directory_header_name() const = 0;
  // Compare it with UniRateLimiter::kind() to see whether a limiter suits this backend.
  virtual BackendType backend_type() const = 0;
};

// The directory-marker headers of the backends.
inline constexpr std::string_view kKivDirectoryHeader = "x-kiv-directory";
// A string literal lives as long as the program, so a view of it can be returned from
// directory_header_name() without a lifetime concern.
inline constexpr std::string_view kPelDirectoryHeader = "x-pel-is-folder";

}  // namespace kivnativeclient_core
