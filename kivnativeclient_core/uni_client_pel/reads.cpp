// The file-space adapter's lookups and reads: head, file status, whole and
// ranged reads and the read of an uploaded part.
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "kivnativeclient_core/common/text.h"
#include "kivnativeclient_core/uni_client_pel.h"
#include "kivnativeclient_core/uni_client_pel/convert.h"
#include "orv_pel_sdk/client/pel_client.h"
#include "platform/time/rfc2822.h"

namespace kivnativeclient_core {

namespace sdk = orv_pel_sdk;
using namespace uni_client_pel;

namespace {

// Moves the whole read answer into the body stream the core reads.
class AnswerStream final : public platform::bytes::ByteStream {
 public:
  // Takes ownership of the whole answer, so the body stays alive for as long as the reader holds
  // the stream.
  explicit AnswerStream(sdk::GetFileOutput answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::expected<std::optional<platform::bytes::Bytes>, std::string>> next()
      override {
    // Chunks, the end of the body and errors pass through unchanged. The answer must carry a body,
    // since it is dereferenced on each call.
    co_return co_await answer_.body->next();
  }

 private:
  sdk::GetFileOutput answer_;
};

// Shared by the file read and the part read. The caller passes the CRC-32C in, because only the
// file read extracts it from the headers.
UniGetObjectOutput object_output_of(sdk::GetFileOutput answer,
                                    std::optional<std::uint32_t> crc32c) {
  UniGetObjectOutput out;
  // An answer without a content range gives an empty string, not an error.
  out.content_range = answer.content_range.value_or("");
  out.etag = answer.file.etag;
  out.crc32c = crc32c;
  out.crc64 = answer.file.crc64;
  out.size = answer.file.size;
  out.request_info = UniRequestInfo{.request_id = answer.info.request_id,
                                    .header = answer.info.headers,
                                    .status_code = answer.info.status_code};
  // Has to come last: the fields above are copied out of the answer, and this move hands what
  // remains, body included, to the stream.
  out.body = std::make_unique<AnswerStream>(std::move(answer));
  return out;
}

// The read of a file, or of an uploaded part when the caller adds the upload.
sdk::GetFileInput read_input(PelSpace space, std::string key, std::optional<std::string> range,
                             std::optional<std::string> if_match,
                             OptionalRateLimiter rate_limiter) {
  // The upload id and part number stay unset here, which makes this a plain file read;
  // do_get_uploaded_part fills them in afterwards.
  sdk::GetFileInput input;
  input.instance_id = std::move(space.instance_id);
  input.space_id = std::move(space.space);
  input.file_path = std::move(key);
  input.range = std::move(range);
  input.if_match = std::move(if_match);
  input.rate_limiter = pel_rate_limiter(std::move(rate_limiter));
  return input;
}

// A head answer with its CRC-32C header read.
struct CheckedHead {
  sdk::HeadFileOutput head;
  // Can be empty even after a successful check, so users must test it before reading the value.
  std::optional<std::uint32_t> crc32c;
};

// The common path of head_object and get_file_status. Arguments are taken by value because the
// coroutine suspends during the request: the copies live in its frame, and the shared pointer
// keeps the client alive until the answer is in.
boost::asio::awaitable<KivResult<CheckedHead>> checked_head(std::shared_ptr<sdk::PelClient> client,
                                                            std::string bucket, std::string key) {
  // The bucket argument carries both the instance id and the space name. One that can't be split
  // fails here, before a request is sent.
  auto space = OrvanePelClient::split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  sdk::HeadFileInput input{std::move(space->instance_id), std::move(space->space), std::move(key)};
  auto head = co_await client->head_file(std::move(input));
  if (!head) co_return std::unexpected(error_of(std::move(head.error())));
  // Two layers come back: the outer one fails when the checksum can't be read, which fails the
  // whole head although the service answered, and the inner one may simply hold no value.
  auto crc32c = crc32c_of(head->info);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  co_return CheckedHead{std::move(*head), *crc32c};
}

}  // namespace

// Builds the object's metadata from two sources: the cache, content and expiry fields come from
// response headers, the rest from the file record. A version id or encryption option is refused
// before any request, so a caller never gets an answer that silently ignored it.
UniTask<UniHeadObjectOutput> OrvanePelClient::head_object(std::string bucket, std::string key,
                                                          std::optional<std::string> version_id,
                                                          std::optional<Sse> sse) {
  if (version_id || sse)
    co_return std::unexpected(unsupported_option("head_object", "version_id|sse"));
  // Bucket and key are passed as copies, since both are moved into the output further down.
  auto checked = co_await checked_head(read_client_, bucket, key);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto* head = &checked->head;
  const auto& headers = head->info.headers;
  ObjectMeta meta;
  meta.cache_control = common::header_value_or_empty(headers, "cache-control");
  meta.content_disposition = common::header_value_or_empty(headers, "content-disposition");
  meta.content_encoding = common::header_value_or_empty(headers, "content-encoding");
  meta.content_language = common::header_value_or_empty(headers, "content-language");
  const std::string expires = common::header_value_or_empty(headers, "expires");
  // Without an expiry text the field stays unset. Text that doesn't parse as a date fails the
  // whole head instead of being dropped.
  if (!expires.empty()) {
    auto parsed = platform::time::parse_rfc2822(expires);
    if (!parsed)
      co_return std::unexpected(KivError::client_error_from_string(
          fmt::format("parse date time error with input {}", expires)));
    meta.expires = *parsed;
  }
  meta.content_type = head->file.content_type;
  meta.meta = head->file.meta;
  UniHeadObjectOutput out;
  out.object.bucket = std::move(bucket);
  out.object.key = std::move(key);
  out.object.etag = head->file.etag;
  out.object.object_type = head->file.file_type;
  out.object.meta = std::move(meta);
  out.object.crc32c = checked->crc32c;
  out.object.size = head->file.size;
  out.object.crc64 = head->file.crc64;
  out.object.last_modified = time_of_millis(head->file.updated_at);
  out.object.storage_class = orv_kiv_sdk::storage_class_from_owned_text(head->file.storage_class);
  // Moves the info that the headers reference above points into, so no header may be looked up
  // after this line.
  out.request_info = request_info_of(std::move(head->info));
  co_return out;
}

// Rests on the same checked head as head_object but returns both checksums as decimal text: a
// CRC-64 of 255 becomes "255", not "ff".
UniTask<UniGetFileStatusOutput> OrvanePelClient::get_file_status(std::string bucket,
                                                                 std::string key) {
  auto checked = co_await checked_head(read_client_, bucket, key);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto* head = &checked->head;
  UniGetFileStatusOutput out;
  out.key = std::move(key);
  out.crc64 = std::to_string(head->file.crc64);
  out.etag = head->file.etag;
  out.object_type = head->file.file_type;
  // Left unset when there is no checksum, because "0" would read as a real checksum value.
  if (checked->crc32c) out.normalized_crc32 = std::to_string(*checked->crc32c);
  out.size = head->file.size;
  out.last_modified = time_of_millis(head->file.updated_at);
  out.request_info = request_info_of(std::move(head->info));
  co_return out;
}

// Returns once the answer has arrived and its checksum header is read; the body is not consumed
// here but handed on as a stream for the caller to pull. The range and the etag condition go to
// the service as given.
UniTask<UniGetObjectOutput> OrvanePelClient::get_object(std::string bucket, std::string key,
                                                        std::optional<std::string> version_id,
                                                        std::optional<std::string> if_match,
                                                        std::optional<std::string> range,
                                                        OptionalRateLimiter rate_limiter,
                                                        std::optional<Sse> sse) {
  if (version_id || sse)
    co_return std::unexpected(unsupported_option("get_object", "version_id|sse"));
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  auto input = read_input(std::move(*space), std::move(key), std::move(range), std::move(if_match),
                          std::move(rate_limiter));
  auto answer = co_await read_client_->get_file(std::move(input));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  // Read before the answer is moved away below. A checksum that can't be read fails the call
  // before the caller receives any of the body.
  auto crc32c = crc32c_of(answer->info);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  co_return object_output_of(std::move(*answer), *crc32c);
}

// Reads one part of an upload through the same file read call as get_object, told apart only by
// the two extra input fields.
UniTask<UniGetObjectOutput> OrvanePelClient::do_get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> if_match, std::optional<std::string> range,
    OptionalRateLimiter rate_limiter, std::optional<Sse> sse) {
  if (sse) co_return std::unexpected(unsupported_option("get_uploaded_part", "sse"));
  auto space = split_bucket(bucket);
  if (!space) co_return std::unexpected(std::move(space.error()));
  // The interface takes 64 bits where the request field takes 32. The check turns a number that
  // doesn't fit into an error; a bare cast would make 4294967297 into part 1.
  auto part = int32_argument(part_number, "get_uploaded_part", "part_number");
  if (!part) co_return std::unexpected(std::move(part.error()));
  auto input = read_input(std::move(*space), std::move(key), std::move(range), std::move(if_match),
                          std::move(rate_limiter));
  // These two fields turn the plain file read into the read of a part.
  input.upload_id = std::move(upload_id);
  input.part_number = *part;
  auto answer = co_await read_client_->get_file(std::move(input));
  if (!answer) co_return std::unexpected(error_of(std::move(answer.error())));
  // The CRC-32C header isn't consulted for parts, so the output carries none and a bad header
  // can't fail this read.
  co_return object_output_of(std::move(*answer), std::nullopt);
}

// Fails with a client error whatever the arguments, which is why they are unnamed, and sends no
// request.
UniTask<UniHeadUploadedPartOutput> OrvanePelClient::do_head_uploaded_part(std::string, std::string,
                                                                          std::string, std::int64_t,
                                                                          std::optional<Sse>) {
  co_return std::unexpected(
      KivError::client_error("do_head_uploaded_part is not supported for pel client"));
}

}  // namespace kivnativeclient_core
