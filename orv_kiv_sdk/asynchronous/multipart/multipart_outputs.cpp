/*
 * Turns the HTTP answers to multipart upload calls into their output records. Where an answer has
 * a body, it is read and parsed, and the values carried by headers and the request info are then
 * added to the result. A failure to read, parse or convert ends the coroutine with that error,
 * even when the HTTP status was a success. Completing an upload is the special case: a request
 * with a callback gets a different kind of body, which may itself describe an error.
 */
#include "orv_kiv_sdk/asynchronous/multipart/multipart_outputs.h"

#include "orv_kiv_sdk/asynchronous/object/copy_outputs.h"
#include "orv_kiv_sdk/internal/header_readers.h"
#include "orv_kiv_sdk/internal/response_values.h"

namespace orv_kiv_sdk::asynchronous::multipart {

namespace asio = boost::asio;
using orv_kiv_sdk::internal::get_header_string;
using orv_kiv_sdk::internal::parse_json;

namespace {

// Holds copies of the encryption headers, so they can be moved into an output after the body has
// been read. The outputs do not all use these field names.
struct SseTexts {
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
};

SseTexts read_sse(const platform::http::Headers& h) {
  return SseTexts{
      .ssec_algorithm = get_header_string(h, "x-kiv-server-side-encryption-customer-algorithm"),
      .ssec_key_md5 = get_header_string(h, "x-kiv-server-side-encryption-customer-key-md5"),
      .server_side_encryption = get_header_string(h, "x-kiv-server-side-encryption"),
      .server_side_encryption_key_id =
          get_header_string(h, "x-kiv-server-side-encryption-kms-key-id")};
}

// A service error described in the body of a success answer.
KivError answered_error(std::string message, std::string code, std::string host_id,
                        std::string resource, std::string ec, std::string key, RequestInfo info) {
  // The request id, id2, headers and status come from the RequestInfo of the HTTP answer; the
  // other parts are passed in from the parsed body. The info is taken by value because its strings
  // and headers are moved out.
  return KivError::server_error(ServerErrorParts{.message = std::move(message),
                                                 .code = std::move(code),
                                                 .host_id = std::move(host_id),
                                                 .resource = std::move(resource),
                                                 .request_id = std::move(info.request_id),
                                                 .ec = std::move(ec),
                                                 .key = std::move(key),
                                                 .id2 = std::move(info.id2),
                                                 .header = std::move(info.header),
                                                 .status_code = info.status_code});
}

// The part number is read from the request's own query. "partNumber" set to "7" gives 7, a missing
// query or entry gives 1, and a failed conversion is handed back as an error.
KivResult<std::int64_t> part_number_of(const std::optional<RequestStringMap>& query) {
  if (!query) return 1;
  return orv_kiv_sdk::internal::get_map_value_i64(*query, "partNumber", 1);
}

}  // namespace

asio::awaitable<KivResult<CreateMultipartUploadOutput>> create_multipart_upload_output(
    DocumentRequest&, Response response, RequestInfo info, UserMeta) {
  SseTexts sse = read_sse(response.headers);
  auto body = co_await internal::read_response_body(response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto out = parse_json<CreateMultipartUploadOutput>(*body);
  if (!out) co_return std::unexpected(std::move(out.error()));
  // These have to follow the parse, which creates the record; they replace whatever the JSON may
  // have put in the same fields.
  out->request_info = std::move(info);
  out->ssec_algorithm = std::move(sse.ssec_algorithm);
  out->ssec_key_md5 = std::move(sse.ssec_key_md5);
  out->server_side_encryption = std::move(sse.server_side_encryption);
  // Here the output's field has another name than in the part copy and complete outputs, though
  // the header it comes from is the same.
  out->ssekms_key_id = std::move(sse.server_side_encryption_key_id);
  co_return std::move(*out);
}

asio::awaitable<KivResult<UploadPartCopyOutput>> upload_part_copy_output(DocumentRequest& request,
                                                                         Response response,
                                                                         RequestInfo info,
                                                                         UserMeta) {
  std::string source_version = get_header_string(response.headers, "x-kiv-copy-source-version-id");
  SseTexts sse = read_sse(response.headers);
  // The info is still needed by this reading, so it is moved only in the final return, after the
  // await has ended.
  auto reading = object::read_copy_answer(response, info);
  auto copy = co_await std::move(reading);
  if (!copy) co_return std::unexpected(std::move(copy.error()));
  // Checked only after the copy answer, so an error reported for the copy wins over a bad part
  // number in the request.
  auto part_number = part_number_of(request.query);
  if (!part_number) co_return std::unexpected(std::move(part_number.error()));
  co_return UploadPartCopyOutput{
      .request_info = std::move(info),
      .part_number = *part_number,
      .etag = std::move(copy->etag),
      .last_modified = copy->last_modified,
      .copy_source_version_id = std::move(source_version),
      .ssec_algorithm = std::move(sse.ssec_algorithm),
      .ssec_key_md5 = std::move(sse.ssec_key_md5),
      .server_side_encryption = std::move(sse.server_side_encryption),
      .server_side_encryption_key_id = std::move(sse.server_side_encryption_key_id)};
}

// Header values are read first because both kinds of answer need them. Which kind it is depends on
// whether the request carried a callback header, not on anything in the response.
asio::awaitable<KivResult<CompleteMultipartUploadOutput>> complete_multipart_upload_output(
    DocumentRequest& request, Response response, RequestInfo info, UserMeta) {
  const auto& h = response.headers;
  std::string version_id = get_header_string(h, "x-kiv-version-id");
  // A missing header gives 0, so 0 can also mean that no checksum was sent. A value that cannot be
  // converted fails the whole call, although the upload itself was answered as complete.
  auto crc = orv_kiv_sdk::internal::get_header_u64(h, "x-kiv-hash-crc64ecma", 0);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  std::string encryption = get_header_string(h, "x-kiv-server-side-encryption");
  std::string encryption_key = get_header_string(h, "x-kiv-server-side-encryption-kms-key-id");

  CompleteMultipartUploadOutput out;
  // With a callback the body is not the usual JSON record, so the ETag and location are taken from
  // headers instead.
  if (!orv_kiv_sdk::internal::get_map_value(request.header, "x-kiv-callback").empty()) {
    out.etag = get_header_string(h, "ETag");
    out.location = get_header_string(h, "Location");
    auto body = co_await internal::read_response_body(response);
    if (!body) co_return std::unexpected(std::move(body.error()));
    // With status 203 the body is tried as an error record, and if it parses the call fails with a
    // server error. If it does not parse, nothing is reported and the body is returned below as
    // the callback's text.
    if (info.status_code == 203) {
      if (auto record = parse_json<ErrorResponse>(*body)) {
        co_return std::unexpected(
            answered_error(std::move(record->message), std::move(record->code),
                           std::move(record->host_id), std::move(record->resource),
                           std::move(record->ec), std::move(record->key), std::move(info)));
      }
    }
    // The body may be moved only here, since the attempt to read it as an error record above still
    // needed it. Bytes that cannot become a string end in an error.
    auto text = orv_kiv_sdk::internal::trans_string(std::move(*body));
    if (!text) co_return std::unexpected(std::move(text.error()));
    // The callback's text is kept as it is and not searched for names, so bucket and key are
    // copied from the request.
    out.bucket = request.bucket;
    out.key = request.key;
    out.callback_result = std::move(*text);
  } else {
    auto body = co_await internal::read_response_body(response);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto record = parse_json<CompleteMultipartUploadOutput>(*body);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Replaces the whole record, so anything set on it before this point would be lost. That is
    // why the shared fields are filled in after the branch.
    out = std::move(*record);
  }
  out.request_info = std::move(info);
  out.version_id = std::move(version_id);
  out.hash_crc64ecma = *crc;
  out.server_side_encryption = std::move(encryption);
  out.server_side_encryption_key_id = std::move(encryption_key);
  co_return out;
}

// The result is the request info alone; neither the body nor the headers of the response are
// looked at.
asio::awaitable<KivResult<AbortMultipartUploadOutput>> abort_multipart_upload_output(
    DocumentRequest&, Response, RequestInfo info, UserMeta) {
  co_return AbortMultipartUploadOutput{.request_info = std::move(info)};
}

// Parses the listing, then converts each upload's start time from text to a time value. One date
// that cannot be parsed fails the whole listing.
asio::awaitable<KivResult<ListMultipartUploadsOutput>> list_multipart_uploads_output(
    DocumentRequest&, Response response, RequestInfo info, UserMeta) {
  auto body = co_await internal::read_response_body(response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto out = parse_json<ListMultipartUploadsOutput>(*body);
  if (!out) co_return std::unexpected(std::move(out.error()));
  for (ListedUpload& upload : out->uploads) {
    std::optional<std::string> text = std::move(upload.initiated);
    // A moved-from optional still counts as holding a value, so it has to be cleared for callers
    // to see the text as gone. An upload without the text is skipped, and its initiated_time stays
    // as the parse left it.
    upload.initiated.reset();
    if (!text) continue;
    auto initiated = orv_kiv_sdk::internal::parse_rfc3339_date(*text);
    if (!initiated) co_return std::unexpected(std::move(initiated.error()));
    upload.initiated_time = *initiated;
  }
  out->request_info = std::move(info);
  co_return std::move(*out);
}

}  // namespace orv_kiv_sdk::asynchronous::multipart
