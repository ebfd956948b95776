// The file-space adapter's multipart uploads: creation, part uploads from
// buffers, streams and local files, service-side part copies, completion and
// abort.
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

// Shared by the three part uploads once the body is made.
asio::awaitable<KivResult<UniUploadPartOutput>> upload_part_with(
    std::shared_ptr<sdk::PelClient> client, PelSpace space, std::string key, std::string upload_id,
    std::int32_t part_number, sdk::UploadBody body, std::int64_t content_length,
    OptionalRateLimiter rate_limiter, std::optional<std::uint64_t> crc64 = std::nullopt) {
  // The parameters are taken by value because a coroutine keeps them in its own frame across the
  // co_await, where references to a caller's locals could dangle. The shared pointer likewise
  // keeps the client alive until the answer is in.
  sdk::UploadPartInput input;
  input.instance_id = std::move(space.instance_id);
  input.space_id = std::move(space.space);
  input.file_path = std::move(key);
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  input.body = std::move(body);
  // A negative length means unknown and leaves the field unset. The test matters because the cast
  // would turn -1 into 18446744073709551615. Zero is a real length and is sent as such.
  if (content_length >= 0) input.content_length = static_cast<std::uint64_t>(content_length);
  // Only the buffer upload passes a checksum; streams and files rely on the default of none.
  input.content_crc64 = crc64;
  // A limiter made for another backend becomes null here, so the part is uploaded without one.
  input.rate_limiter = pel_rate_limiter(std::move(rate_limiter));
  auto part = co_await client->upload_part(std::move(input));
  if (!part) co_return std::unexpected(error_of(std::move(part.error())));
  co_return UniUploadPartOutput{.etag = std::move(part->etag),
                                .part_number = part->part_number,
                                .crc64 = part->hash_crc64_ecma,
                                .request_info = request_info_of(std::move(part->request_info))};
}

// The checks every part upload makes before it builds its body.
KivResult<std::pair<PelSpace, std::int32_t>> part_target(std::string_view operation,
                                                         std::string_view bucket,
                                                         std::int64_t part_number) {
  // The bucket is parsed before the part number is checked, so a call with both wrong reports the
  // bucket. The errors come back before a body exists or a request is sent.
  auto space = OrvanePelClient::split_bucket(bucket);
  if (!space) return std::unexpected(std::move(space.error()));
  // Cut to 32 bits, part 4294967297 would become part 1. Zero and negative numbers fit the type
  // and are left for the SDK and the service to judge.
  auto part = int32_argument(part_number, operation, "part_number");
  if (!part) return std::unexpected(std::move(part.error()));
  return std::pair{std::move(*space), *part};
}

}  // namespace

// Runs its local checks in a fixed order (storage class, encryption and ACL, bucket, metadata
// fields) and returns the first error. The upload_id in the result is what the part, completion
// and abort calls must be given afterwards.
UniTask<UniCreateMultipartUploadOutput> OrvanePelClient::create_multipart_upload(
    std::string bucket, std::string key, WriteOptions write_options,
    std::optional<ObjectMeta> meta) {
  constexpr std::string_view kOperation = "create_multipart_upload";
  if (refuses_storage_class(write_options.storage_class))
    co_return std::unexpected(unsupported_option(kOperation, "storage_class"));
  // Presence decides here, not content: an ACL set to an empty string is refused as well.
  if (write_options.sse || write_options.canned_acl)
    co_return std::unexpected(unsupported_option(kOperation, "sse|canned_acl"));
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  if (meta && has_header_fields(*meta))
    co_return std::unexpected(unsupported_option(
        kOperation, "cache_control|content_disposition|content_encoding|content_language|expires"));
  sdk::InitiateMultipartUploadInput input;
  // Chosen from the options and the metadata together, so metadata with an empty content type
  // still yields an empty value rather than none.
  input.content_type = content_type_of(write_options.content_type, meta);
  // An empty map is left unset, so metadata given just for its content type adds no user entries.
  if (meta && !meta->meta.empty()) input.meta = std::move(meta->meta);
  auto answer = co_await write_client_->initiate_multipart_upload(
      std::move(space->instance_id), std::move(space->space), std::move(key), std::move(input));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  co_return UniCreateMultipartUploadOutput{
      .upload_id = std::move(answer->upload_id),
      .request_info = request_info_of(std::move(answer->request_info))};
}

// Checks encryption first, then the bucket and part number, builds the body and leaves the request
// to upload_part_with. This is the only part upload that hands on a checksum from its caller.
UniTask<UniUploadPartOutput> OrvanePelClient::upload_part_from_buffer_with_crc64(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    ByteChunks content, std::int64_t content_length, std::optional<std::uint64_t> crc64,
    OptionalRateLimiter rate_limiter, std::optional<Sse> sse) {
  // The text names the operation without the crc64 ending of this method, and callers see it in
  // error messages.
  constexpr std::string_view kOperation = "upload_part_from_buffer";
  if (sse) co_return std::unexpected(unsupported_option(kOperation, "sse"));
  auto target = part_target(kOperation, bucket, part_number);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Starts as an empty body, so a call without content uploads an empty part instead of failing.
  sdk::UploadBody body{platform::bytes::Bytes()};
  if (content) body = sdk::UploadBody{std::move(*content)};
  co_return co_await upload_part_with(write_client_, std::move(target->first), std::move(key),
                                      std::move(upload_id), target->second, std::move(body),
                                      content_length, std::move(rate_limiter), crc64);
}

// Takes ownership of the stream and moves it into the body, so the caller cannot read from it or
// send it again after this call.
UniTask<UniUploadPartOutput> OrvanePelClient::upload_part_from_stream(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    ByteStreamPtr content, std::int64_t content_length, OptionalRateLimiter rate_limiter,
    std::optional<Sse> sse) {
  constexpr std::string_view kOperation = "upload_part_from_stream";
  if (sse) co_return std::unexpected(unsupported_option(kOperation, "sse"));
  auto target = part_target(kOperation, bucket, part_number);
  if (!target) co_return std::unexpected(std::move(target.error()));
  sdk::UploadBody body{platform::bytes::Bytes()};
  // A null stream keeps the empty body made above; it is not an error.
  if (content) body = sdk::UploadBody::stream(std::move(content));
  co_return co_await upload_part_with(write_client_, std::move(target->first), std::move(key),
                                      std::move(upload_id), target->second, std::move(body),
                                      content_length, std::move(rate_limiter));
}

// Puts just the path into the body; nothing in this method opens the file or checks that it
// exists, so such an error can only come out of the upload itself.
UniTask<UniUploadPartOutput> OrvanePelClient::upload_part_from_file(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::string file_path, std::int64_t length, std::optional<std::string> content_md5,
    OptionalRateLimiter rate_limiter, std::optional<Sse> sse) {
  constexpr std::string_view kOperation = "upload_part_from_file";
  if (sse) co_return std::unexpected(unsupported_option(kOperation, "sse"));
  // An MD5 is logged and dropped rather than refused, unlike sse above. The warning has to come
  // before key is moved into the upload below.
  if (content_md5)
    platform::log::warn(
        kLogTarget,
        "upload_part_from_file::content_md5 is ignored for pel client, bucket: {}, key: {}", bucket,
        key);
  auto target = part_target(kOperation, bucket, part_number);
  if (!target) co_return std::unexpected(std::move(target.error()));
  sdk::UploadBody body{sdk::UploadBody::File{std::move(file_path)}};
  co_return co_await upload_part_with(write_client_, std::move(target->first), std::move(key),
                                      std::move(upload_id), target->second, std::move(body), length,
                                      std::move(rate_limiter));
}

// The source and target must share one space, because the request names a single space and gives
// the source only as a path. The range and the source condition are handed on unread.
UniTask<UniUploadPartCopyOutput> OrvanePelClient::upload_part_copy(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
    std::optional<std::string> src_if_match, std::optional<Sse> sse, std::optional<Sse> src_sse) {
  constexpr std::string_view kOperation = "upload_part_copy";
  // Compares the bucket texts as they stand, before either is parsed: "ins-1#docs" and
  // "ins-1#Docs" count as different. It also precedes the sse check, so a call with both problems
  // reports the bucket.
  if (bucket != src_bucket)
    co_return std::unexpected(KivError::client_error(
        "upload_part_copy::src_bucket must be same as bucket for pel client"));
  if (sse || src_sse) co_return std::unexpected(unsupported_option(kOperation, "sse|src_sse"));
  auto target = part_target(kOperation, bucket, part_number);
  if (!target) co_return std::unexpected(std::move(target.error()));
  sdk::UploadPartCopyInput input;
  input.from_path = std::move(src_key);
  input.range = std::move(copy_source_range);
  auto answer = co_await write_client_->upload_part_copy(
      std::move(target->first.instance_id), std::move(target->first.space), std::move(key),
      std::move(upload_id), target->second, std::move(input), std::move(src_if_match));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  co_return UniUploadPartCopyOutput{
      .etag = std::move(answer->etag),
      .part_number = answer->part_number,
      .request_info = request_info_of(std::move(answer->request_info))};
}

// Sends the parts in the order the caller gave them. They are neither sorted nor checked for
// duplicates, and an empty list is passed on.
UniTask<UniCompleteMultipartUploadOutput> OrvanePelClient::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<UniUploadedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) {
  constexpr std::string_view kOperation = "complete_multipart_upload";
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  sdk::CompleteMultipartUploadInput input;
  input.upload_id = std::move(upload_id);
  input.parts.reserve(parts.size());
  for (auto& part : parts) {
    // One number out of range ends the call before the request, so a list is never completed in
    // part.
    auto number = int32_argument(part.part_number, kOperation, "part_number");
    if (!number) co_return std::unexpected(std::move(number.error()));
    input.parts.push_back(sdk::CompletedPart{.part_number = *number, .etag = std::move(part.etag)});
  }
  // forbid_overwrite and if_match are both handed on; the SDK call answers with a client error
  // when both are given.
  auto answer = co_await write_client_->complete_multipart_upload(
      std::move(space->instance_id), std::move(space->space), std::move(key), std::move(input),
      forbid_overwrite, std::move(if_match));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  UniCompleteMultipartUploadOutput out;
  // Must run before request_info is moved into the result below, since it reads the headers from
  // there.
  out.crc32c = written_crc32c(answer->request_info, kOperation);
  out.etag = std::move(answer->etag);
  out.crc64 = answer->hash_crc64_ecma;
  out.request_info = request_info_of(std::move(answer->request_info));
  co_return out;
}

// Needs the same bucket, key and upload id as the upload it ends. Success carries no more than the
// request information.
UniTask<UniRequestInfo> OrvanePelClient::abort_multipart_upload(std::string bucket, std::string key,
                                                                std::string upload_id) {
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  auto answer = co_await write_client_->abort_multipart_upload(
      std::move(space->instance_id), std::move(space->space), std::move(key), std::move(upload_id));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  co_return request_info_of(std::move(answer->request_info));
}

}  // namespace kivnativeclient_core
