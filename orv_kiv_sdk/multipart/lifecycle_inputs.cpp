/*
 * Turns the multipart lifecycle inputs into requests. Each describe names the operation's target,
 * while trans checks the fields and builds method, headers, query and, for completion, a JSON
 * body. Optional fields are left out when unset, and the first failing check ends trans with its
 * error, so the order of the checks decides which error a caller sees. Apart from creation, the
 * trans methods ignore the client configuration.
 */
#include "orv_kiv_sdk/multipart/lifecycle_inputs.h"

#include <algorithm>

#include "orv_kiv_sdk/internal/config_flags.h"
#include "orv_kiv_sdk/internal/request_helpers.h"
#include "orv_kiv_sdk/object/change_inputs.h"
#include "platform/json/writer.h"

namespace orv_kiv_sdk {

using internal::insert_non_empty;
using internal::start_request;

namespace {

// Writes {"Parts":[{"PartNumber":1,"ETag":"e"}]} with the parts in the order given; sorting is the
// caller's job. The first writer failure is returned at once and leaves the text incomplete, so
// the caller must drop it.
platform::json::Status write_parts_document(platform::json::Writer& w,
                                            const std::vector<const UploadedPart*>& parts) {
  if (auto s = w.begin_object(); !s) return s;
  if (auto s = w.key("Parts"); !s) return s;
  if (auto s = w.begin_array(); !s) return s;
  for (const UploadedPart* part : parts) {
    if (auto s = w.begin_object(); !s) return s;
    if (auto s = w.key("PartNumber"); !s) return s;
    if (auto s = w.int64(part->part_number); !s) return s;
    if (auto s = w.key("ETag"); !s) return s;
    if (auto s = w.string(part->etag); !s) return s;
    if (auto s = w.end_object(); !s) return s;
  }
  if (auto s = w.end_array(); !s) return s;
  return w.end_object();
}

}  // namespace

KivResult<InputDescription> CreateMultipartUploadInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<DocumentRequest> CreateMultipartUploadInput::trans(
    const config::ClientConfig& config) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Post, bucket, key);
  auto& header = request.header;
  // The same configuration flag governs these headers and the metadata below, so both must be
  // given the same value.
  internal::set_http_headers(header, *this, internal::disable_encoding_meta(config));
  internal::set_acl_headers(header, *this);
  ORV_KIV_TRY(internal::set_sse_headers(header, *this));
  // Receives server_side_encryption as well, because a customer-provided key and server-side
  // encryption exclude each other and setting both is an error.
  ORV_KIV_TRY(internal::set_ssec_headers(header, *this, server_side_encryption));
  request.meta = internal::build_meta_headers(meta, internal::disable_encoding_meta(config));
  internal::set_storage_class_headers(header, *this);
  insert_non_empty(header, "x-kiv-tagging", tagging);
  if (forbid_overwrite) header.insert_or_assign("x-kiv-forbid-overwrite", "true");
  insert_non_empty(header, "If-Match", if_match);
  insert_non_empty(header, "If-None-Match", if_none_match);
  // Zero is a real value and is sent as "0"; only a negative number means unset.
  if (object_expires >= 0) {
    header.insert_or_assign("x-kiv-object-expires", std::to_string(object_expires));
  }
  // The "uploads" parameter has an empty value, so it is set directly: insert_non_empty is for
  // values that may be left out.
  RequestStringMap query{{"uploads", ""}};
  insert_non_empty(query, "encoding-type", encoding_type);
  request.query = std::move(query);
  return request;
}

KivResult<InputDescription> CompleteMultipartUploadInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<DocumentRequest> CompleteMultipartUploadInput::trans(const config::ClientConfig&) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Post, bucket, key);
  // Here the parts list is neither checked nor sent, and the request carries no body.
  if (complete_all) {
    request.header.insert_or_assign("x-kiv-complete-all", "yes");
  } else {
    if (parts.empty()) return fail("empty parts for complete multipart upload");
    // Sorting pointers leaves the caller's const list in its own order and avoids copying the
    // ETags. The pointers refer into parts, which must not change until the document is written.
    std::vector<const UploadedPart*> sorted;
    sorted.reserve(parts.size());
    for (const auto& part : parts) sorted.push_back(&part);
    // Stability matters for repeated part numbers: 2/b, 1/x, 2/a becomes 1/x, 2/b, 2/a. Duplicates
    // are kept and not rejected here.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->part_number < b->part_number; });
    std::string document;
    platform::json::Writer writer(document);
    if (auto written = write_parts_document(writer, sorted); !written) {
      return std::unexpected(internal::trans_json_error(written.error().to_string()));
    }
    // Must follow the successful write, since the text is moved into the request; this also sets
    // Content-Length.
    internal::attach_document(request, std::move(document), /*with_md5=*/false);
  }
  insert_non_empty(request.header, "x-kiv-callback", callback);
  insert_non_empty(request.header, "x-kiv-callback-var", callback_var);
  insert_non_empty(request.header, "If-Match", if_match);
  insert_non_empty(request.header, "If-None-Match", if_none_match);
  if (forbid_overwrite) request.header.insert_or_assign("x-kiv-forbid-overwrite", "true");
  RequestStringMap query;
  // Comes after the parts check, so an input lacking both parts and upload id reports the empty
  // parts.
  ORV_KIV_TRY(internal::set_upload_id(query, upload_id));
  request.query = std::move(query);
  return request;
}

KivResult<InputDescription> AbortMultipartUploadInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<DocumentRequest> AbortMultipartUploadInput::trans(const config::ClientConfig&) const {
  RequestStringMap query;
  // An empty upload id fails before any request is built.
  ORV_KIV_TRY(internal::set_upload_id(query, upload_id));
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Delete, bucket, key);
  request.query = std::move(query);
  return request;
}

KivResult<InputDescription> ListMultipartUploadsInput::describe(bool is_custom_domain) const {
  return internal::describe_bucket(kOperation, bucket, is_custom_domain);
}

KivResult<DocumentRequest> ListMultipartUploadsInput::trans(const config::ClientConfig&) const {
  // A listing addresses the bucket as a whole, hence the empty object key.
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Get, bucket, "");
  RequestStringMap query{{"uploads", ""}};
  insert_non_empty(query, "prefix", prefix);
  insert_non_empty(query, "delimiter", delimiter);
  insert_non_empty(query, "encoding-type", encoding_type);
  insert_non_empty(query, "key-marker", key_marker);
  insert_non_empty(query, "upload-id-marker", upload_id_marker);
  // Zero is sent as "0"; a negative number leaves the parameter out.
  if (max_uploads >= 0) query.insert_or_assign("max-uploads", std::to_string(max_uploads));
  request.query = std::move(query);
  return request;
}

}  // namespace orv_kiv_sdk
