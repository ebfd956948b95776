/*
 * Turns the HTTP answers to multipart requests into output records. The part parsers take the part
 * number from the request's own query and the ETag from the response headers, while the create and
 * list parsers read the body and parse it as JSON. The request information is moved from the
 * caller's argument into the output, and the first step that fails ends the parse with that step's
 * error.
 */
#include "kiv_sdk/upload_part_output.h"

#include "kiv_sdk/body_reader.h"
#include "kiv_sdk/internal.h"
#include "kiv_sdk/object_output.h"

namespace kiv_sdk {

boost::asio::awaitable<KivResult<UploadPartOutput>> parse_upload_part_output(
    TranslatedRequest request, platform::http::Response response, RequestInfo info, StringMap,
    std::uint8_t mode) {
  auto part_number = internal::part_number_param(request.query);
  if (!part_number) co_return std::unexpected(std::move(part_number.error()));
  std::string etag;
  if (mode == 1) {
    etag = orv_kiv_sdk::internal::get_header_string(response.headers, "ETag");
    // A value of length 5 such as "abc" with its quotes becomes abc through substr(1, 3). The
    // length check keeps a lone quote from matching at both ends, where size() - 2 would wrap
    // around.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
      etag = etag.substr(1, etag.size() - 2);
    }
  } else {
    etag = orv_kiv_sdk::internal::get_header_string(response.headers, "X-Kiv-ETag");
  }
  co_return UploadPartOutput{*part_number, std::move(etag), std::move(info)};
}

boost::asio::awaitable<KivResult<UploadPartOutput>> parse_upload_part(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head) {
  // The part's bytes are checked here already, not only when the upload is
  // completed: a corrupted part is then sent again on its own.
  if (auto crc = internal::checked_crc64(request, response.headers); !crc) {
    co_return std::unexpected(std::move(crc.error()));
  }
  // The checksum has to be compared before this call, which moves request and response away. Mode
  // 0 selects the "X-Kiv-ETag" header, and the empty map goes unused.
  co_return co_await parse_upload_part_output(std::move(request), std::move(response),
                                              std::move(head.info), {}, 0);
}

boost::asio::awaitable<KivResult<UploadPartCopyOutput>> parse_upload_part_copy(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head) {
  auto part_number = internal::part_number_param(request.query);
  if (!part_number) co_return std::unexpected(std::move(part_number.error()));
  co_return UploadPartCopyOutput{
      .request_info = std::move(head.info),
      .etag = internal::header_string(response.headers, "X-Kiv-ETag"),
      .copy_source_version_id = internal::header_string(response.headers, "x-kiv-copy-source-version-id"),
      .part_number = *part_number};
}

boost::asio::awaitable<KivResult<RequestInfoOutput>> parse_request_info(
    TranslatedRequest, platform::http::Response, internal::ResponseHead head) {
  co_return RequestInfoOutput{std::move(head.info)};
}

boost::asio::awaitable<KivResult<CreateMultipartUploadOutput>> parse_create_multipart_upload(
    TranslatedRequest, platform::http::Response response, internal::ResponseHead head) {
  auto body = co_await internal::read_response_body(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto envelope = internal::parse_json_body<CreateMultipartUploadOutputSigV1>(
      *body, CreateMultipartUploadOutputSigV1::from_json);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  CreateMultipartUploadOutput out = std::move(envelope->payload);
  // Set after the payload has been moved in, because the payload fills the whole record; the
  // request information comes from the response head, not from the JSON.
  out.request_info = std::move(head.info);
  co_return out;
}

boost::asio::awaitable<KivResult<ListMultipartUploadsOutput>> parse_list_multipart_uploads(
    TranslatedRequest, platform::http::Response response, internal::ResponseHead head) {
  auto body = co_await internal::read_response_body(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto out = internal::parse_json_body<ListMultipartUploadsOutput>(
      *body, ListMultipartUploadsOutput::from_json);
  if (!out) co_return std::unexpected(std::move(out.error()));
  for (auto& upload : out->upload) {
    // Takes the text out of the record, so the result carries the start time only as
    // initiated_time. An upload without the text is left as it is, while a single text that does
    // not parse fails the entire listing.
    auto initiated = std::exchange(upload.initiated, std::nullopt);
    if (!initiated) continue;
    auto time = internal::parse_date_time(*initiated);
    if (!time) co_return std::unexpected(std::move(time.error()));
    upload.initiated_time = *time;
  }
  out->request_info = std::move(head.info);
  co_return std::move(*out);
}

// Gives the same result as parse_request_info, from a bare RequestInfo instead of a ResponseHead.
boost::asio::awaitable<KivResult<RequestInfoOutput>> parse_request_info_output(
    TranslatedRequest, platform::http::Response, RequestInfo info, StringMap, std::uint8_t) {
  co_return RequestInfoOutput{std::move(info)};
}

}  // namespace kiv_sdk
