// The reading methods of one object or bucket: head, get (whole, by range, or
// one uploaded part), file status, head bucket and the bucket type.
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kiv_sdk/kiv.h"
#include "kivnativeclient_core/common/crc.h"
#include "kivnativeclient_core/common/text.h"
#include "kivnativeclient_core/uni_client_dravik_kiv.h"
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"

namespace kivnativeclient_core {

using namespace uni_client_dravik_kiv;

namespace {

// The result of a read; the answer's unread body moves in. A header fault
// releases the body with the answer.
KivResult<UniGetObjectOutput> get_output_of(kiv_sdk::GetObjectOutput output, bool read_crc32c) {
  // A reference into output, which this function owns by value, so it stays valid until return.
  // The header lookups are done before request_info_of is handed the same request_info.
  const HeaderMap& headers = output.request_info.header;
  auto crc64 = crc64_of(headers);
  // Returning early destroys output, and the body inside it, because nothing has been moved out
  // yet.
  if (!crc64) return std::unexpected(std::move(crc64.error()));
  UniGetObjectOutput result;
  // With the flag off the header is not even parsed, so a malformed one cannot fail the read, and
  // result.crc32c keeps its default.
  if (read_crc32c) {
    auto crc32c = crc32c_of(headers);
    if (!crc32c) return std::unexpected(std::move(crc32c.error()));
    result.crc32c = *crc32c;
  }
  result.content_range = common::header_value_or_empty(headers, "content-range");
  result.etag = std::move(output.etag);
  result.crc64 = *crc64;
  result.size = output.content_length;
  result.request_info = request_info_of(output.request_info);
  // Moved last, after every step that can return an error, so a failed read never leaves a body in
  // a half-filled result.
  result.body = std::move(output.content);
  return result;
}

}  // namespace

// Asks for the bucket through rclient_, as the other reads here do, and moves the answer's fields
// into the result.
UniTask<UniHeadBucketOutput> DravikKivClient::head_bucket(std::string bucket) {
  // Passed as a copy, because the request below needs the name again. The object reads can move it
  // here, since their requests carry no bucket.
  auto client = co_await sdk_client(*rclient_, bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::HeadBucketInput input;
  input.bucket = std::move(bucket);
  auto output = co_await (*client)->head_bucket(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniHeadBucketOutput result;
  result.name = std::move(output->name);
  result.az_redundancy = std::move(output->az_redundancy);
  result.bucket_type = std::move(output->bucket_type);
  result.project_name = std::move(output->project_name);
  result.request_info = request_info_of(output->request_info);
  co_return result;
}

// The name is ignored and no request is made, so a bucket that does not exist gets the same answer
// as one that does. The empty request_info reflects that there was no exchange with the service.
UniTask<UniBucketTypeOutput> DravikKivClient::get_bucket_type(std::string) {
  // Every bucket of this store is a flat namespace; nothing is asked.
  co_return UniBucketTypeOutput{.bucket_type = orv_kiv_sdk::BucketType::Fns, .request_info = {}};
}

// Builds the object's description from two sources: fields the SDK has already parsed, and
// response headers read here by name. The bucket and key are the caller's own, not taken from the
// answer.
UniTask<UniHeadObjectOutput> DravikKivClient::head_object(std::string bucket, std::string key,
                                                          std::optional<std::string> version_id,
                                                          std::optional<Sse> sse) {
  if (sse) co_return std::unexpected(unsupported_option("head_object", "sse"));
  auto client = co_await sdk_client(*rclient_, bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::HeadObjectInput input;
  // Copied, not moved, because the key also goes into the result after the request.
  input.key = key;
  // Without a version the field is set to an empty string.
  input.version_id = std::move(version_id).value_or("");
  auto output = co_await (*client)->head_object(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // Points into output, which lives in the coroutine frame. Moving etag, content_type and meta out
  // of output later leaves request_info, and so these headers, untouched.
  const HeaderMap& headers = output->request_info.header;
  // The three headers that need parsing are checked before the result is built. One that does not
  // parse fails the whole call, even though the service answered.
  auto crc32c = crc32c_of(headers);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  auto crc64 = crc64_of(headers);
  if (!crc64) co_return std::unexpected(std::move(crc64.error()));
  auto expires = header_date(headers, "expires");
  if (!expires) co_return std::unexpected(std::move(expires.error()));
  UniHeadObjectOutput result;
  UniObject& object = result.object;
  object.bucket = std::move(bucket);
  object.key = std::move(key);
  object.etag = std::move(output->etag);
  object.storage_class = orv_kiv_sdk::storage_class_from_owned_text(
      common::header_value_or_empty(headers, "x-kiv-storage-class"));
  // These text headers cannot fail the call: one that is absent gives an empty string.
  object.meta.cache_control = common::header_value_or_empty(headers, "cache-control");
  object.meta.content_disposition = common::header_value_or_empty(headers, "content-disposition");
  object.meta.content_encoding = common::header_value_or_empty(headers, "content-encoding");
  object.meta.content_language = common::header_value_or_empty(headers, "content-language");
  object.meta.content_type = std::move(output->content_type);
  object.meta.expires = *expires;
  object.meta.meta = std::move(output->meta);
  object.crc32c = *crc32c;
  object.size = output->content_length;
  object.crc64 = *crc64;
  object.last_modified = output->last_modified;
  result.request_info = request_info_of(output->request_info);
  co_return result;
}

// Returns the checksum twice: as the text the service sent, and as a decimal number in
// normalized_crc32. Text that fails to parse fails the call.
UniTask<UniGetFileStatusOutput> DravikKivClient::get_file_status(std::string bucket,
                                                                 std::string key) {
  auto client = co_await sdk_client(*rclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::GetFileStatusInput input;
  input.key = std::move(key);
  auto output = co_await (*client)->get_file_status(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto& status = output->status;
  // Parsed before status.crc32 is moved into the result below, as the parser would otherwise see a
  // moved-from string.
  auto crc32 = common::parse_crc32c_value(status.crc32, "CRC32");
  if (!crc32) co_return std::unexpected(std::move(crc32.error()));
  UniGetFileStatusOutput result;
  result.key = std::move(status.key);
  result.crc32 = std::move(status.crc32);
  result.crc64 = std::move(status.crc64);
  result.etag = std::move(status.etag);
  result.object_type = std::move(status.type);
  // The outer check above covered a parse error; this one covers a parse that gave no value, in
  // which case normalized_crc32 keeps its default. A parsed value of 255 is written as "255".
  if (*crc32) result.normalized_crc32 = std::to_string(**crc32);
  result.size = status.size;
  result.last_modified = output->last_modified;
  result.request_info = request_info_of(output->request_info);
  co_return result;
}

// Sends the read and leaves the shaping of the answer to get_output_of, shared with
// do_get_uploaded_part. The body is handed over unread, so success here does not mean that the
// content has arrived.
UniTask<UniGetObjectOutput> DravikKivClient::get_object(std::string bucket, std::string key,
                                                        std::optional<std::string> version_id,
                                                        std::optional<std::string> if_match,
                                                        std::optional<std::string> range,
                                                        OptionalRateLimiter rate_limiter,
                                                        std::optional<Sse> sse) {
  if (sse) co_return std::unexpected(unsupported_option("get_object", "sse"));
  auto client = co_await sdk_client(*rclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::GetObjectInput input;
  input.key = std::move(key);
  // Each option is set only when given; otherwise the SDK input keeps its own default for that
  // field.
  if (version_id) input.version_id = std::move(*version_id);
  if (if_match) input.if_match = std::move(*if_match);
  if (range) input.range = std::move(*range);
  input.rate_limiter = dravik_rate_limiter(std::move(rate_limiter));
  auto output = co_await (*client)->get_object(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // The flag asks for the CRC-32C header too, so here a malformed one turns the read into an
  // error.
  co_return get_output_of(std::move(*output), true);
}

// Uses the same SDK call as get_object; setting upload_id and part_number on the input is what
// selects a part. There is no version to pass, while if_match, range and the rate limiter are
// handled the same way.
UniTask<UniGetObjectOutput> DravikKivClient::do_get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> if_match, std::optional<std::string> range,
    OptionalRateLimiter rate_limiter, std::optional<Sse> sse) {
  // Named after the public method that reaches this one.
  if (sse) co_return std::unexpected(unsupported_option("get_uploaded_part", "sse"));
  // The client stays in a local across the await below, as does input, so both outlive the request
  // even while this coroutine is suspended.
  auto client = co_await sdk_client(*rclient_, std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  kiv_sdk::GetObjectInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  if (if_match) input.if_match = std::move(*if_match);
  if (range) input.range = std::move(*range);
  input.rate_limiter = dravik_rate_limiter(std::move(rate_limiter));
  auto output = co_await (*client)->get_object(input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // A part's CRC-32C header is not read.
  co_return get_output_of(std::move(*output), false);
}

}  // namespace kivnativeclient_core
