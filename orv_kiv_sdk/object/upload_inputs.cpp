/*
 * Turns put, append and modify inputs into requests. A trans_parts (or ModifyObjectInput::trans)
 * builds what the variants of an operation share: method, transfer settings, headers, metadata and
 * query. The trans of a concrete input then starts a request for its bucket and key, applies those
 * parts and attaches the body. Buffer inputs share their chunks with the request and can be
 * translated repeatedly, while the stream input gives its stream away. The from-file inputs have
 * just make and describe here.
 */
#include "orv_kiv_sdk/object/upload_inputs.h"

#include "orv_kiv_sdk/internal/config_flags.h"
#include "orv_kiv_sdk/internal/request_helpers.h"

namespace orv_kiv_sdk {

using internal::insert_non_empty;
using internal::start_request;

namespace {

// Moves the buffers into a list whose push_back also keeps total_length up to date. An empty
// vector gives an empty list with length 0, which still counts as content.
ChunkList chunk_list(std::vector<platform::bytes::Bytes> chunks) {
  ChunkList list;
  list.chunks.reserve(chunks.size());
  for (auto& chunk : chunks) list.push_back(std::move(chunk));
  return list;
}

// The body of a chunks-kind request shares the input's buffers; without a
// length of its own the request declares the chunks' total.
void attach_chunks(ChunksRequest& request, const std::optional<ChunkList>& content,
                   std::int64_t content_length) {
  // Absent content leaves both the body and the length unset; an empty list goes on and declares
  // "0".
  if (!content) return;
  request.body = *content;
  // A negative length means none was given. Chunks "abc" and "defg" then declare 7, whereas a
  // content_length of 5 stays 5 and is not compared with the total.
  if (content_length < 0) {
    request.header.insert_or_assign("Content-Length", std::to_string(content->total_length));
  }
}

// The caller passes the condition because the fields mark "unset" differently: a traffic limit
// counts from 1 up, an expiry or a length from 0 up.
void put_decimal_if(RequestStringMap& header, std::string_view name, std::int64_t value,
                    bool condition) {
  if (condition) header.insert_or_assign(std::string(name), std::to_string(value));
}

}  // namespace

// Collects everything of a put except operation, bucket, key and body, so that each put variant
// can add its own. Both encryption groups can reject the input, and the first error ends the
// translation before any request exists.
KivResult<RequestParts> PutObjectBasicInput::trans_parts(const config::ClientConfig& config) const {
  RequestParts parts;
  parts.method = HttpMethod::Put;
  parts.transfer = internal::copy_transfer_settings(rate_limiter, data_transfer_listener,
                                                    async_data_transfer_listener);
  auto& header = parts.header;
  internal::set_http_headers(header, *this, internal::disable_encoding_meta(config),
                             content_length);
  internal::set_acl_headers(header, *this);
  // Runs before the customer-key group, so a bad algorithm is reported first: "KMS" fails here,
  // while "kms" passes.
  if (auto ok = internal::set_sse_headers(header, *this); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Gets the server-side setting as well, because the two kinds of encryption exclude each other;
  // "AES256" in both ends with an error at this point.
  if (auto ok = internal::set_ssec_headers(header, *this, server_side_encryption); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Metadata is kept apart from the headers. Under the default config its values are
  // percent-encoded, so "v w" becomes "v%20w".
  parts.meta = internal::build_meta_headers(meta, internal::disable_encoding_meta(config));
  internal::set_storage_class_headers(header, *this);
  insert_non_empty(header, "x-kiv-callback", callback);
  insert_non_empty(header, "x-kiv-callback-var", callback_var);
  insert_non_empty(header, "Content-MD5", content_md5);
  insert_non_empty(header, "x-kiv-content-sha256", content_sha256);
  // The header is left out, not sent as "false", when overwriting is allowed.
  if (forbid_overwrite) header.insert_or_assign("x-kiv-forbid-overwrite", "true");
  put_decimal_if(header, "x-kiv-traffic-limit", traffic_limit, traffic_limit > 0);
  insert_non_empty(header, "If-Match", if_match);
  insert_non_empty(header, "If-None-Match", if_none_match);
  insert_non_empty(header, "x-kiv-tagging", tagging);
  // Zero is a real value here and is sent; only a negative one, such as the default -1, leaves the
  // header out.
  put_decimal_if(header, "x-kiv-object-expires", object_expires, object_expires >= 0);
  insert_non_empty(header, "x-kiv-notification-custom-parameters", notification_custom_parameters);
  return parts;
}

PutObjectInput PutObjectInput::make(std::string bucket, std::string key) {
  return internal::make_object_input<PutObjectInput>(std::move(bucket), std::move(key));
}

// Copies of an input share one slot, so a new slot is made instead of writing into the current
// one; copies made earlier keep their old stream.
void PutObjectInput::set_content(StreamBody stream) {
  content = std::make_shared<StreamSlot>(StreamSlot{.stream = std::move(stream)});
}

KivResult<InputDescription> PutObjectInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<StreamRequest> PutObjectInput::trans(const config::ClientConfig& config) {
  // Checked before the stream is touched: after an error the input still holds its stream and can
  // be corrected and translated again.
  auto parts = trans_parts(config);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto request = start_request<StreamBody>(kOperation, HttpMethod::Put, bucket, key);
  apply_parts(request, std::move(*parts));
  // Moving empties the slot for this input and for any copy that shares it, so whichever is
  // translated first gets the stream. A null slot or null stream leaves the body unset.
  if (content && content->stream) request.body = std::move(content->stream);
  return request;
}

PutObjectFromBufferInput PutObjectFromBufferInput::make(std::string bucket, std::string key) {
  return internal::make_object_input<PutObjectFromBufferInput>(std::move(bucket), std::move(key));
}

// Replaces earlier chunks, unlike object::set_buffer_content, which adds to them.
void PutObjectFromBufferInput::set_content(std::vector<platform::bytes::Bytes> chunks) {
  content = chunk_list(std::move(chunks));
}

KivResult<InputDescription> PutObjectFromBufferInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<ChunksRequest> PutObjectFromBufferInput::trans(const config::ClientConfig& config) const {
  auto parts = trans_parts(config);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto request = start_request<ChunkList>(kOperation, HttpMethod::Put, bucket, key);
  apply_parts(request, std::move(*parts));
  attach_chunks(request, content, content_length);
  // A checksum computed by the caller describes the content, so it is passed on only when there is
  // content.
  if (content) hand_client_crc64(request.transfer, content_crc64);
  return request;
}

PutObjectFromFileInput PutObjectFromFileInput::make(std::string bucket, std::string key) {
  return internal::make_object_input<PutObjectFromFileInput>(std::move(bucket), std::move(key));
}

KivResult<InputDescription> PutObjectFromFileInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<RequestParts> AppendObjectBasicInput::trans_parts(
    const config::ClientConfig& config) const {
  // The only failure this function returns; offset 0 is valid.
  if (offset < 0) return fail("invalid offset for append object");
  RequestParts parts;
  parts.method = HttpMethod::Post;
  // The given checksum becomes the transfer's initial_crc64. When it is 0 and there is no limiter
  // or listener, the request carries no transfer settings at all.
  parts.transfer = internal::copy_transfer_settings(rate_limiter, data_transfer_listener,
                                                    async_data_transfer_listener, pre_hash_crc64);
  auto& header = parts.header;
  internal::set_http_headers(header, *this, internal::disable_encoding_meta(config),
                             content_length);
  internal::set_acl_headers(header, *this);
  parts.meta = internal::build_meta_headers(meta, internal::disable_encoding_meta(config));
  internal::set_storage_class_headers(header, *this);
  put_decimal_if(header, "x-kiv-traffic-limit", traffic_limit, traffic_limit > 0);
  insert_non_empty(header, "If-Match", if_match);
  insert_non_empty(header, "If-None-Match", if_none_match);
  put_decimal_if(header, "x-kiv-object-expires", object_expires, object_expires >= 0);
  insert_non_empty(header, "x-kiv-notification-custom-parameters", notification_custom_parameters);
  // "append" is a bare marker with an empty value. The offset is sent even when it is 0.
  parts.query = RequestStringMap{{"append", ""}, {"offset", std::to_string(offset)}};
  return parts;
}

AppendObjectFromBufferInput AppendObjectFromBufferInput::make(std::string bucket, std::string key) {
  return internal::make_object_input<AppendObjectFromBufferInput>(std::move(bucket),
                                                                  std::move(key));
}

void AppendObjectFromBufferInput::set_content(std::vector<platform::bytes::Bytes> chunks) {
  content = chunk_list(std::move(chunks));
}

KivResult<InputDescription> AppendObjectFromBufferInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<ChunksRequest> AppendObjectFromBufferInput::trans(
    const config::ClientConfig& config) const {
  auto parts = trans_parts(config);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto request = start_request<ChunkList>(kOperation, HttpMethod::Post, bucket, key);
  apply_parts(request, std::move(*parts));
  // Fills in the length only if content_length is negative; otherwise the header set by
  // trans_parts stands.
  attach_chunks(request, content, content_length);
  return request;
}

AppendObjectFromFileInput AppendObjectFromFileInput::make(std::string bucket, std::string key) {
  return internal::make_object_input<AppendObjectFromFileInput>(std::move(bucket), std::move(key));
}

KivResult<InputDescription> AppendObjectFromFileInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

// Needs no config, as a modification has no metadata or general HTTP headers whose encoding the
// config could change.
KivResult<RequestParts> ModifyObjectInput::trans() const {
  if (offset < 0) return fail("invalid offset for modify object");
  RequestParts parts;
  parts.method = HttpMethod::Post;
  // A modify input has no rate limiter and no plain listener, hence the two nulls; the
  // asynchronous listener and the checksum are passed on.
  parts.transfer = internal::copy_transfer_settings(nullptr, nullptr, async_data_transfer_listener,
                                                    pre_hash_crc64);
  auto& header = parts.header;
  // Written directly because set_http_headers, which takes the length for put and append, is not
  // used here. A length of 0 is sent.
  put_decimal_if(header, "Content-Length", content_length, content_length >= 0);
  put_decimal_if(header, "x-kiv-traffic-limit", traffic_limit, traffic_limit > 0);
  insert_non_empty(header, "x-kiv-notification-custom-parameters", notification_custom_parameters);
  insert_non_empty(header, "If-Match", if_match);
  parts.query = RequestStringMap{{"modify", ""}, {"offset", std::to_string(offset)}};
  return parts;
}

// Takes views and copies them into strings, so the caller's text need not outlive the call.
ModifyObjectFromBufferInput ModifyObjectFromBufferInput::make(std::string_view bucket,
                                                              std::string_view key) {
  return internal::make_object_input<ModifyObjectFromBufferInput>(std::string(bucket),
                                                                  std::string(key));
}

KivResult<InputDescription> ModifyObjectFromBufferInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<ChunksRequest> ModifyObjectFromBufferInput::trans(const config::ClientConfig&) const {
  // The qualifier is required: the trans declared in this struct hides the one without parameters
  // in the base.
  auto parts = ModifyObjectInput::trans();
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto request = start_request<ChunkList>(kOperation, HttpMethod::Post, bucket, key);
  apply_parts(request, std::move(*parts));
  attach_chunks(request, content, content_length);
  return request;
}

ModifyObjectFromFileInput ModifyObjectFromFileInput::make(std::string_view bucket,
                                                          std::string_view key) {
  return internal::make_object_input<ModifyObjectFromFileInput>(std::string(bucket),
                                                                std::string(key));
}

KivResult<InputDescription> ModifyObjectFromFileInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::object {
namespace {

// Creates the list on the first buffer, so even an empty buffer makes the content present. Adding
// "ab" and then "cde" gives two chunks with a total of 5.
void add_chunk(std::optional<ChunkList>& content, platform::bytes::Bytes buffer) {
  if (!content) content.emplace();
  content->push_back(std::move(buffer));
}

}  // namespace

// One overload per input type, since each type declares its own content member and they share no
// base that has it.
void set_buffer_content(AppendObjectFromBufferInput& input, platform::bytes::Bytes buffer) {
  add_chunk(input.content, std::move(buffer));
}

void set_buffer_content(ModifyObjectFromBufferInput& input, platform::bytes::Bytes buffer) {
  add_chunk(input.content, std::move(buffer));
}

}  // namespace orv_kiv_sdk::object
