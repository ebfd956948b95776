// The file-space adapter's whole-object writes: puts from buffers, streams
// and local files, the refused appends, and metadata updates.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kivnativeclient_core/uni_client_pel.h"
#include "kivnativeclient_core/uni_client_pel/convert.h"
#include "orv_pel_sdk/client/pel_client.h"
#include "platform/log/log.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
namespace sdk = orv_pel_sdk;
using namespace uni_client_pel;

namespace {

// The refusals a put makes before it looks at the bucket text.
KivResult<void> check_put_options(std::string_view operation, const WriteOptions& options) {
  // Only the first refusal is returned: with both a refused storage class and sse set, the caller
  // hears of storage_class alone.
  if (refuses_storage_class(options.storage_class))
    return std::unexpected(unsupported_option(operation, "storage_class"));
  if (options.sse || options.canned_acl)
    return std::unexpected(unsupported_option(operation, "sse|canned_acl"));
  return {};
}

// The message names the whole group of fields, whichever of them was set.
KivError metadata_refusal(std::string_view operation) {
  return unsupported_option(
      operation, "cache_control|content_disposition|content_encoding|content_language|expires");
}

// Shared by the three puts once the body is made.
asio::awaitable<KivResult<UniPutObjectOutput>> put_file_with(
    std::shared_ptr<sdk::PelClient> client, std::string_view operation, PelSpace space,
    std::string key, sdk::UploadBody body, std::int64_t content_length, WriteOptions options,
    std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter,
    std::optional<std::uint64_t> crc64 = std::nullopt) {
  // The arguments are held by value because the coroutine outlives the caller's statement. The
  // operation is only a view, so it must point to text that lasts, as the callers' constexpr
  // literals do.
  sdk::PutFileInput input;
  input.instance_id = std::move(space.instance_id);
  input.space_id = std::move(space.space);
  input.file_path = std::move(key);
  input.body = std::move(body);
  // Set only by the buffer put; the stream and file puts leave it empty.
  input.content_crc64 = crc64;
  input.forbid_overwrite = options.forbid_overwrite;
  input.if_match = options.if_match;
  // A negative length means unknown and leaves the field unset, while 0 is sent as a real length
  // of zero.
  if (content_length >= 0) input.content_length = static_cast<std::uint64_t>(content_length);
  // Header fields in the metadata are refused before anything is sent, as this path does not carry
  // them.
  if (meta && has_header_fields(*meta)) co_return std::unexpected(metadata_refusal(operation));
  // The type is worked out while meta is still whole; the next line moves its map away.
  input.content_type = content_type_of(options.content_type, meta);
  if (meta && !meta->meta.empty()) input.meta = std::move(meta->meta);
  input.rate_limiter = pel_rate_limiter(std::move(rate_limiter));
  auto put = co_await client->put_file(std::move(input));
  // SDK errors are converted here, so callers see only the core's error type.
  if (!put) co_return std::unexpected(error_of(std::move(put.error())));
  UniPutObjectOutput out;
  // This has to read request_info before it is moved into the output below.
  out.crc32c = written_crc32c(put->request_info, operation);
  out.etag = std::move(put->etag);
  out.crc64 = put->hash_crc64_ecma;
  out.request_info = request_info_of(std::move(put->request_info));
  co_return out;
}

}  // namespace

// The checks run from cheap to costly: options, then the bucket text, then the request. A call
// with a refused option and a malformed bucket therefore reports the option.
UniTask<UniPutObjectOutput> OrvanePelClient::put_object_from_buffer_with_crc64(
    std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
    std::optional<std::uint64_t> crc64, WriteOptions write_options, std::optional<ObjectMeta> meta,
    OptionalRateLimiter rate_limiter) {
  // The name leaves out the checksum suffix, so errors carry the plain operation name.
  constexpr std::string_view kOperation = "put_object_from_buffer";
  if (auto ok = check_put_options(kOperation, write_options); !ok)
    co_return std::unexpected(ok.error());
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  // Content that is not set becomes an empty body, so the put still goes out.
  sdk::UploadBody body{platform::bytes::Bytes()};
  if (content) body = sdk::UploadBody{std::move(*content)};
  // write_client_ is copied into the coroutine's parameter, and that share keeps the SDK client
  // alive until the put has ended.
  co_return co_await put_file_with(write_client_, kOperation, std::move(*space), std::move(key),
                                   std::move(body), content_length, std::move(write_options),
                                   std::move(meta), std::move(rate_limiter), crc64);
}

// Works like the buffer put, except that the body is consumed as a stream and no expected checksum
// is handed on.
UniTask<UniPutObjectOutput> OrvanePelClient::put_object_from_stream(
    std::string bucket, std::string key, ByteStreamPtr content, std::int64_t content_length,
    WriteOptions write_options, std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) {
  constexpr std::string_view kOperation = "put_object_from_stream";
  if (auto ok = check_put_options(kOperation, write_options); !ok)
    co_return std::unexpected(ok.error());
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  sdk::UploadBody body{platform::bytes::Bytes()};
  if (content) body = sdk::UploadBody::stream(std::move(content));
  co_return co_await put_file_with(write_client_, kOperation, std::move(*space), std::move(key),
                                   std::move(body), content_length, std::move(write_options),
                                   std::move(meta), std::move(rate_limiter));
}

UniTask<UniPutObjectOutput> OrvanePelClient::put_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::string> content_md5, WriteOptions write_options,
    std::optional<ObjectMeta> meta, OptionalRateLimiter rate_limiter) {
  constexpr std::string_view kOperation = "put_object_from_file";
  if (auto ok = check_put_options(kOperation, write_options); !ok)
    co_return std::unexpected(ok.error());
  // A given MD5 is not a reason to refuse: the put goes on without it and a warning is logged. The
  // warning comes before the bucket is parsed, so it appears even if the bucket is then rejected.
  if (content_md5)
    platform::log::warn(
        kLogTarget,
        "put_object_from_file::content_md5 is ignored for pel client, bucket: {}, key: {}", bucket,
        key);
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  // Only the path is passed on. This function does not open the file or compare its size with
  // content_length.
  sdk::UploadBody body{sdk::UploadBody::File{std::move(file_path)}};
  co_return co_await put_file_with(write_client_, kOperation, std::move(*space), std::move(key),
                                   std::move(body), content_length, std::move(write_options),
                                   std::move(meta), std::move(rate_limiter));
}

// Ends in an error in either case, but a malformed bucket is reported first, as in the puts. The
// file is not touched.
UniTask<UniAppendObjectOutput> OrvanePelClient::append_object_from_file(
    std::string bucket, std::string, std::string, std::int64_t, std::optional<std::uint64_t>,
    std::optional<std::uint64_t>, WriteOptions, OptionalRateLimiter) {
  if (auto space = split_bucket(bucket); !space)
    co_return std::unexpected(std::move(space.error()));
  co_return std::unexpected(unsupported_operation("append_object_from_file"));
}

// Same order as the append from a file: the bucket error wins over the unsupported operation, and
// the content is dropped unread.
UniTask<UniAppendObjectOutput> OrvanePelClient::append_object_from_buffer(
    std::string bucket, std::string, ByteChunks, std::int64_t, std::optional<std::uint64_t>,
    std::optional<std::uint64_t>, WriteOptions, OptionalRateLimiter) {
  if (auto space = split_bucket(bucket); !space)
    co_return std::unexpected(std::move(space.error()));
  co_return std::unexpected(unsupported_operation("append_object_from_buffer"));
}

// Settings that cannot be carried over are refused before the bucket is parsed, version_id first,
// so no request is sent for them. Dropping them silently would let the caller believe they were
// applied.
UniTask<UniRequestInfo> OrvanePelClient::set_object_meta(std::string bucket, std::string key,
                                                         std::optional<std::string> version_id,
                                                         ObjectMeta meta) {
  if (version_id) co_return std::unexpected(unsupported_option("set_object_meta", "version_id"));
  if (has_header_fields(meta) || meta.metadata_directive)
    co_return std::unexpected(
        unsupported_option("set_object_meta",
                           "cache_control|content_disposition|content_encoding|content_language|"
                           "expires|metadata_directive"));
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  sdk::SetMetaInput input;
  // Only the content type and the user metadata remain after the checks, and both are moved as
  // they are, set or not.
  input.content_type = std::move(meta.content_type);
  input.meta = std::move(meta.meta);
  auto answer = co_await write_client_->set_meta(
      std::move(space->instance_id), std::move(space->space), std::move(key), std::move(input));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  co_return request_info_of(std::move(answer->request_info));
}

}  // namespace kivnativeclient_core
