/*
 * Translates the inputs of multipart-upload calls into requests, from starting an upload through
 * sending or copying its parts to completing or aborting it. Parts sent from a stream, a file or
 * memory share one helper for their common fields and then differ in where the body and its length
 * come from. The order of header writes matters throughout, because a later write replaces an
 * earlier one of the same name. Where an upload id or part number is refused, the error is
 * returned in place of a request.
 */
#include "kiv_sdk/multipart.h"

#include <fmt/format.h>

#include "kiv_sdk/body_source.h"
#include "kiv_sdk/internal.h"
#include "kiv_sdk/lent_body.h"
#include "platform/http/body.h"

namespace kiv_sdk {
namespace {

KivResult<TranslatedRequest> part_request(std::string_view operation, const std::string& key,
                                          const std::string& upload_id, const std::string& md5,
                                          const StringMap& extra, std::int64_t part_number,
                                          bool camel_id) {
  TranslatedRequest request{.operation = operation, .method = Method::Put, .key = key};
  internal::insert_non_empty(request.headers, "Content-MD5", md5);
  // Written after Content-MD5, so a caller's header of the same name replaces the md5 argument.
  for (const auto& [name, value] : extra) request.headers.insert_or_assign(name, value);
  if (auto r = internal::set_part_params(request.query, upload_id, part_number, camel_id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return request;
}

// The transfer record is created only when there is a limiter. The limiter itself is shared, not
// copied, so parts given the same one draw on a common limit.
void share_limiter(TranslatedRequest& request, const std::shared_ptr<RateLimiter>& limiter) {
  if (!limiter) return;
  request.transfer = std::make_shared<TransferRecord>();
  request.transfer->rate_limiter = limiter;
}

}  // namespace

TranslatedRequest CreateMultipartUploadInput::trans() const {
  TranslatedRequest request{
      .operation = "CreateMultipartUpload", .method = Method::Post, .key = key};
  add_field_headers(request.headers);
  // The caller's headers override those made from the fields, and the metadata headers are added
  // last.
  for (const auto& [name, value] : headers) request.headers.insert_or_assign(name, value);
  internal::add_meta_headers(request.headers, meta);
  request.query.insert_or_assign("uploads", "");
  return request;
}

KivResult<TranslatedRequest> AbortMultipartUploadInput::trans() const {
  TranslatedRequest request{
      .operation = "AbortMultipartUpload", .method = Method::Delete, .key = key};
  if (auto r = internal::set_upload_id(request.query, upload_id, false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return request;
}

TranslatedRequest ListMultipartUploadsInput::trans() const {
  TranslatedRequest request{.operation = "ListMultipartUploads", .method = Method::Get};
  auto& q = request.query;
  q.insert_or_assign("uploads", "");
  internal::insert_non_empty(q, "prefix", prefix);
  internal::insert_non_empty(q, "delimiter", delimiter);
  internal::insert_non_empty(q, "key-marker", key_marker);
  internal::insert_non_empty(q, "upload-id-marker", upload_id_marker);
  if (max_uploads >= 0) q.insert_or_assign("max-uploads", std::to_string(max_uploads));
  internal::insert_non_empty(q, "encoding-type", encoding_type);
  return request;
}

UploadPartInput UploadPartInput::create(std::string key, std::string upload_id) {
  UploadPartInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  return input;
}

// The stream sits in a shared cell, so copies of this input refer to the same stream: once one of
// them takes it, the others find the cell empty.
void UploadPartInput::set_body(std::unique_ptr<platform::bytes::ByteStream> stream) {
  body = std::make_shared<std::unique_ptr<platform::bytes::ByteStream>>(std::move(stream));
}

KivResult<TranslatedRequest> UploadPartInput::trans(bool camel_id) {
  auto request =
      part_request("UploadPart", key, upload_id, content_md5, extra_headers, part_number, camel_id);
  if (!request) return request;
  share_limiter(*request, rate_limiter);
  // Taken only after the parameters have passed, so a refused request leaves the stream in its
  // cell. If the attempt ends without reading it, LentBody puts it back for the next one.
  request->body = LentBody::take(body);
  if (content_length >= 0)
    request->headers.insert_or_assign("Content-Length", std::to_string(content_length));
  return request;
}

boost::asio::awaitable<KivResult<TranslatedRequest>> UploadPartFromFileInput::trans_async(
    FileOpening opening) const {
  auto request =
      part_request("UploadPartFromFile", key, upload_id, content_md5, headers, part_number, false);
  if (!request) co_return request;
  share_limiter(*request, rate_limiter);
  // Checked before the file is opened, and needed for the conversion to unsigned below, where a
  // negative offset would become a huge number.
  if (offset < 0) co_return orv_kiv_sdk::fail("invalid offset for upload part");
  if (part_size >= 0) {
    request->headers.insert_or_assign("Content-Length", std::to_string(part_size));
    // share_limiter may already have made the record; replacing it here would lose the limiter.
    if (!request->transfer) request->transfer = std::make_shared<TransferRecord>();
    request->transfer->length_known = true;
  }
  // Without a path the request goes out with no body, though the headers set so far remain.
  if (file_path.empty()) co_return request;
  // The source runs to the end of the file; the send step's body reader stops
  // it at the part's length.
  auto opened = co_await FileSource::open(opening.runtime, file_path, offset, opening.blocking);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The open refused an offset beyond a known size.
  if (part_size < 0 && opened->file_size) {
    request->headers.insert_or_assign(
        "Content-Length", std::to_string(*opened->file_size - static_cast<std::uint64_t>(offset)));
  }
  request->body = std::move(opened->source);
  co_return request;
}

KivResult<TranslatedRequest> UploadPartFromBufferInput::trans() const {
  auto request = part_request("UploadPartFromBuffer", key, upload_id, content_md5, headers,
                              part_number, false);
  if (!request) return request;
  share_limiter(*request, rate_limiter);
  auto& h = request->headers;
  if (content_length >= 0) h.insert_or_assign("Content-Length", std::to_string(content_length));
  // Unset means there is no body at all, which differs from a body of 0 bytes: an empty buffer
  // still gets Content-Length 0.
  std::optional<std::uint64_t> size;
  // Chunks take precedence; content is used only when there are none. The input is const and keeps
  // its data, so it can be translated again for another attempt.
  if (chunks) {
    size = 0;
    for (const auto& chunk : *chunks) *size += chunk.size();
    request->body = platform::http::buffers_body(*chunks);
  } else if (content) {
    size = content->size();
    request->body = platform::http::buffers_body({platform::bytes::Bytes::from_vector(*content)});
  }
  // A length stated by the caller wins over the measured one.
  if (size && content_length < 0) h.insert_or_assign("Content-Length", std::to_string(*size));
  // These come last and can replace even the Content-Length just set, unlike headers, which
  // part_request wrote before it.
  for (const auto& [name, value] : extra_headers) h.insert_or_assign(name, value);
  hand_body_crc64(*request, content_crc64);
  return request;
}

KivResult<TranslatedRequest> UploadPartCopyInput::trans() const {
  TranslatedRequest request{.operation = "UploadPartCopy", .method = Method::Put, .key = key};
  if (auto r = internal::set_part_params(request.query, upload_id, part_number, false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Offset and size are sent whatever their values, zero included; no range check is made here.
  request.query.insert_or_assign("startOffset", std::to_string(start_offset));
  request.query.insert_or_assign("partSize", std::to_string(part_size));
  internal::insert_non_empty(request.headers, "x-kiv-copy-source-if-match", copy_source_if_match);
  for (const auto& [name, value] : headers) request.headers.insert_or_assign(name, value);
  request.copy_source_key = src_key;
  request.copy_source_version_id = src_version_id;
  return request;
}

KivResult<TranslatedRequest> CompleteMultipartUploadInput::trans() const {
  TranslatedRequest request{
      .operation = "CompleteMultipartUpload", .method = Method::Post, .key = key};
  // Refused before any body is built, since an empty list would give an empty document.
  if (parts.empty()) return orv_kiv_sdk::fail("empty parts for complete multipart upload");
  std::string body = object::part_list_body(parts);
  // The length must be taken before the string is moved into the request body.
  request.headers.insert_or_assign("Content-Length", std::to_string(body.size()));
  request.body =
      platform::http::buffers_body({platform::bytes::Bytes::from_string(std::move(body))});
  internal::insert_non_empty(request.headers, "x-kiv-if-match", if_match);
  if (forbid_overwrite) request.headers.insert_or_assign("x-kiv-forbid-overwrite", "true");
  if (auto r = internal::set_upload_id(request.query, upload_id, false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return request;
}

KivError async_translation_unsupported() {
  return KivError::client_error("invoke MockAsyncInputTranslator.trans");
}

}  // namespace kiv_sdk

namespace kiv_sdk::object {

// Writes the parts in the order given, without sorting or checking for duplicates. Part 1 with
// etag "a" and part 2 without one give "1:a,2".
std::string part_list_body(const std::vector<CompletedPart>& parts) {
  std::string out;
  for (const CompletedPart& part : parts) {
    // Each part adds at least its number, so the text is empty only before the first part and no
    // comma leads the list.
    if (!out.empty()) out.push_back(',');
    out += std::to_string(part.part_number);
    if (!part.etag.empty()) out += ":" + part.etag;
  }
  return out;
}

}  // namespace kiv_sdk::object
