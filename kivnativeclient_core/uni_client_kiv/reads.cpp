// The reading methods of one object: head, get (whole, by range, or one
// uploaded part), file status and the pre-signed URL.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

#include "kivnativeclient_core/common/crc.h"
#include "kivnativeclient_core/uni_client_kiv.h"
#include "kivnativeclient_core/uni_client_kiv/convert.h"
#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"

namespace kivnativeclient_core {

namespace asio = boost::asio;
namespace kiv = orv_kiv_sdk::asynchronous::kiv;
using namespace uni_client_kiv;

namespace {

// The result of a read; the whole answer with its unread body moves in.
UniGetObjectOutput get_output_of(orv_kiv_sdk::GetObjectOutput output,
                                 std::optional<std::uint32_t> crc32c) {
  // The body is moved on without reading a byte, so a failure during the transfer reaches the
  // caller only when the body is read.
  UniGetObjectOutput result;
  result.content_range = std::move(output.content_range);
  result.etag = output.head.etag;
  result.crc64 = output.head.hash_crc64ecma;
  // This is the length of the answer, not of the object: a read of bytes=2-4 from ten bytes gives
  // 3.
  result.size = output.head.content_length;
  result.crc32c = crc32c;
  // Moves the headers away, which is why the CRC-32C comes in as a parameter: callers have to
  // extract it before they hand over the output.
  result.request_info = request_info_of(std::move(output.head.request_info));
  result.body = std::move(output.content);
  return result;
}

// Ignores case, so "put" and "PUT" both give Put. Any text outside the four compared here,
// including an empty one, gives Get.
orv_kiv_sdk::HttpMethod http_method_of(std::string text) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (text == "PUT") return orv_kiv_sdk::HttpMethod::Put;
  if (text == "POST") return orv_kiv_sdk::HttpMethod::Post;
  if (text == "DELETE") return orv_kiv_sdk::HttpMethod::Delete;
  if (text == "HEAD") return orv_kiv_sdk::HttpMethod::Head;
  return orv_kiv_sdk::HttpMethod::Get;
}

}  // namespace

// Asks for an object's properties and sorts them into UniObject, with the standard content headers
// and user metadata grouped under object.meta.
UniTask<UniHeadObjectOutput> OrvaneKivClient::head_object(std::string bucket, std::string key,
                                                          std::optional<std::string> version_id,
                                                          std::optional<Sse> sse) {
  // Bucket and key are copied here, not moved, because both are needed again for the result below.
  auto input = orv_kiv_sdk::HeadObjectInput::make(bucket, key);
  if (version_id) input.version_id = std::move(*version_id);
  apply_ssec(input, sse);
  // The copy of the read client stays in the coroutine frame, so it is still there when the
  // operation resumes.
  auto client = rclient_;
  auto operation = kiv::head_object(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // Read while request_info is still whole, since the end of this method moves it out. A header
  // that can't be parsed fails the call even though the service answered with success.
  auto crc32c = crc32c_of(output->request_info);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  auto& head = *output;
  UniHeadObjectOutput result;
  UniObject& object = result.object;
  object.bucket = std::move(bucket);
  object.key = std::move(key);
  object.etag = std::move(head.etag);
  object.object_type = std::move(head.object_type);
  object.website_redirect_location = std::move(head.website_redirect_location);
  object.meta.cache_control = std::move(head.cache_control);
  object.meta.content_disposition = std::move(head.content_disposition);
  object.meta.content_encoding = std::move(head.content_encoding);
  object.meta.content_language = std::move(head.content_language);
  object.meta.content_type = std::move(head.content_type);
  object.meta.meta = std::move(head.meta);
  object.meta.expires = head.expires;
  // The outer layer was checked above; what is copied here is the inner optional, which is empty
  // when there was no checksum to report.
  object.crc32c = *crc32c;
  object.size = head.content_length;
  object.crc64 = head.hash_crc64ecma;
  object.last_modified = head.last_modified;
  object.storage_class = head.storage_class;
  result.request_info = request_info_of(std::move(head.request_info));
  co_return result;
}

// Fetches an object or a range of it. On success the body is still unread and belongs to the
// caller.
UniTask<UniGetObjectOutput> OrvaneKivClient::get_object(std::string bucket, std::string key,
                                                        std::optional<std::string> version_id,
                                                        std::optional<std::string> if_match,
                                                        std::optional<std::string> range,
                                                        OptionalRateLimiter rate_limiter,
                                                        std::optional<Sse> sse) {
  auto input = orv_kiv_sdk::GetObjectInput::make(std::move(bucket), std::move(key));
  if (version_id) input.version_id = std::move(*version_id);
  if (if_match) input.if_match = std::move(*if_match);
  // The range goes on as text and is not parsed here. An absent one leaves the field unset, which
  // asks for the whole object.
  if (range) input.range = std::move(*range);
  input.rate_limiter = kiv_rate_limiter(std::move(rate_limiter));
  apply_ssec(input, sse);
  auto client = rclient_;
  auto operation = kiv::get_object(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // A header fault releases the body with the answer.
  auto crc32c = crc32c_of(output->head.request_info);
  if (!crc32c) co_return std::unexpected(std::move(crc32c.error()));
  co_return get_output_of(std::move(*output), *crc32c);
}

// Reads one part by setting upload_id and part_number on the ordinary GetObject input. There is no
// version parameter, and apart from the CRC-32C the result is built as in get_object.
UniTask<UniGetObjectOutput> OrvaneKivClient::do_get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> if_match, std::optional<std::string> range,
    OptionalRateLimiter rate_limiter, std::optional<Sse> sse) {
  auto input = orv_kiv_sdk::GetObjectInput::make(std::move(bucket), std::move(key));
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  if (if_match) input.if_match = std::move(*if_match);
  if (range) input.range = std::move(*range);
  input.rate_limiter = kiv_rate_limiter(std::move(rate_limiter));
  apply_ssec(input, sse);
  auto client = rclient_;
  auto operation = kiv::get_object(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // A part's CRC-32C header is not read.
  co_return get_output_of(std::move(*output), std::nullopt);
}

// The parameters are unnamed because none is used: the call sends nothing and ends with an
// unsupported error.
UniTask<UniHeadUploadedPartOutput> OrvaneKivClient::do_head_uploaded_part(std::string, std::string,
                                                                          std::string, std::int64_t,
                                                                          std::optional<Sse>) {
  co_return std::unexpected(unsupported("do_head_uploaded_part is not supported for kiv client"));
}

// Returns a short status with the CRC32 in two forms: the service's own text and a normalized
// decimal one.
UniTask<UniGetFileStatusOutput> OrvaneKivClient::get_file_status(std::string bucket,
                                                                 std::string key) {
  orv_kiv_sdk::GetFileStatusInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  auto client = rclient_;
  auto operation = kiv::get_file_status(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // Parsed before the text is moved into the result. Text that isn't a valid value fails the whole
  // call, so no half-filled status is returned.
  auto crc32 = common::parse_crc32c_value(output->crc32, "CRC32");
  if (!crc32) co_return std::unexpected(std::move(crc32.error()));
  UniGetFileStatusOutput result;
  result.key = std::move(output->key);
  result.crc32 = std::move(output->crc32);
  result.crc64 = std::move(output->crc64);
  result.etag = std::move(output->etag);
  result.object_type = std::move(output->type);
  // Two layers are unwrapped: the outer one tells whether parsing worked, the inner one whether
  // there was a value. A value of 255 becomes "255"; without one the normalized field stays unset.
  if (*crc32) result.normalized_crc32 = std::to_string(**crc32);
  result.size = output->size;
  result.last_modified = output->last_modified_time;
  result.request_info = request_info_of(std::move(output->request_info));
  co_return result;
}

// Signs a URL for later use by someone else or by the caller. The read client does this for each
// method, PUT included, as the signing itself sends no request.
UniTask<UniPreSignedUrlOutput> OrvaneKivClient::pre_signed_url(
    std::string http_method, std::string bucket, std::string key, std::int64_t expires,
    TextMap header, TextMap query, std::string alternative_endpoint,
    std::optional<bool> is_custom_domain, bool sign_all_headers) {
  orv_kiv_sdk::PreSignedUrlInput input;
  input.http_method = http_method_of(std::move(http_method));
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.expires = expires;
  input.header = std::move(header);
  input.query = std::move(query);
  input.alternative_endpoint = std::move(alternative_endpoint);
  // The optional is handed over whole, so "not stated" stays distinct from an explicit false.
  input.is_custom_domain = is_custom_domain;
  input.sign_all_headers = sign_all_headers;
  auto client = rclient_;
  auto operation = kiv::pre_signed_url(client, input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UniPreSignedUrlOutput result;
  result.signed_url = std::move(output->signed_url);
  // Returned beside the URL so that the caller can see which headers belong to the signature.
  result.signed_header = std::move(output->signed_header);
  co_return result;
}

}  // namespace kivnativeclient_core
