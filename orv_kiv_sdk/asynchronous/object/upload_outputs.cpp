/*
 * Builds the outputs of uploads mostly from response headers. Each reader first compares checksums
 * through one shared check, so a mismatch is reported before anything else is looked at. Only the
 * put reader may go on to read the body, and only when the request asked for a callback. The part
 * reader also draws on the request's query, and the offset reader on a header that its caller
 * names.
 */
#include "orv_kiv_sdk/asynchronous/object/upload_outputs.h"

#include <fmt/format.h>

#include "orv_kiv_sdk/common/logging.h"
#include "orv_kiv_sdk/internal/header_readers.h"
#include "orv_kiv_sdk/internal/response_values.h"
#include "orv_kiv_sdk/records/error_response.h"
#include "platform/log/log.h"

namespace orv_kiv_sdk::asynchronous::object {

namespace asio = boost::asio;
using orv_kiv_sdk::internal::get_header_string;

// Gives the server's checksum, or an empty optional when the answer has none. It fails when the
// header does not parse as a number or differs from the checksum computed by the client.
KivResult<std::optional<std::uint64_t>> check_crc64(
    const platform::http::Headers& headers, const std::optional<TransferSettings>& transfer) {
  const auto text = orv_kiv_sdk::internal::first_header_value(headers, "x-kiv-hash-crc64ecma");
  if (!text) {
    platform::log::debug(common::log_target(), "no x-kiv-hash-crc64ecma in the answer");
    return std::optional<std::uint64_t>{};
  }
  auto server = orv_kiv_sdk::internal::header_value_u64(text, 0);
  if (!server) return std::unexpected(std::move(server.error()));
  // Without a client checksum there is nothing to compare, and the server's value is passed on.
  // With 7 from the server and 9 from the client the text is "expect crc64 7, actual crc64 9".
  if (transfer && transfer->client_crc64 && *transfer->client_crc64 != *server) {
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("expect crc64 {}, actual crc64 {}", *server, *transfer->client_crc64)));
  }
  return std::optional<std::uint64_t>(*server);
}

asio::awaitable<KivResult<PutObjectOutput>> parse_put_object(SentRequest request,
                                                             platform::http::Response response,
                                                             RequestInfo info) {
  auto crc = check_crc64(response.headers, request.transfer);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  const auto& h = response.headers;
  // An absent checksum is stored as 0, so the output alone does not tell it from a real checksum
  // of 0.
  PutObjectOutput out{
      .etag = get_header_string(h, "ETag"),
      .version_id = get_header_string(h, "x-kiv-version-id"),
      .ssec_algorithm = get_header_string(h, "x-kiv-server-side-encryption-customer-algorithm"),
      .ssec_key_md5 = get_header_string(h, "x-kiv-server-side-encryption-customer-key-md5"),
      .hash_crc64ecma = crc->value_or(0),
      .server_side_encryption = get_header_string(h, "x-kiv-server-side-encryption"),
      .server_side_encryption_key_id =
          get_header_string(h, "x-kiv-server-side-encryption-kms-key-id"),
  };
  // The body is read only if the request carried a non-empty callback header; otherwise
  // `callback_result` keeps its default.
  auto callback = request.header.find("x-kiv-callback");
  if (callback != request.header.end() && !callback->second.empty()) {
    auto body = co_await internal::read_response_body(response);
    if (!body) co_return std::unexpected(std::move(body.error()));
    // 203 is a success status in HTTP, yet here its body may describe an error, so it needs a
    // check of its own.
    if (info.status_code == 203) {
      // If the body does not parse as an error record, control falls through and the body is
      // returned as the callback's result.
      if (auto record = error_response_from_json(*body)) {
        // The message, code and key come from the body, while the request id and headers come from
        // `info`. Moving out of `info` is fine here because this branch returns.
        co_return std::unexpected(
            KivError::server_error(ServerErrorParts{.message = std::move(record->message),
                                                    .code = std::move(record->code),
                                                    .host_id = std::move(record->host_id),
                                                    .resource = std::move(record->resource),
                                                    .request_id = std::move(info.request_id),
                                                    .ec = std::move(record->ec),
                                                    .key = std::move(record->key),
                                                    .id2 = std::move(info.id2),
                                                    .header = std::move(info.header),
                                                    .status_code = info.status_code}));
      }
    }
    // The conversion to text can fail, and that fails the call even though the upload was
    // answered.
    auto text = orv_kiv_sdk::internal::trans_string(std::move(*body));
    if (!text) co_return std::unexpected(std::move(text.error()));
    out.callback_result = std::move(*text);
  }
  out.request_info = std::move(info);
  co_return out;
}

// Works from the headers and the request alone and leaves the body unread, so it needs no
// coroutine.
KivResult<UploadPartOutput> parse_upload_part(SentRequest request,
                                              const platform::http::Response& response,
                                              RequestInfo info) {
  auto crc = check_crc64(response.headers, request.transfer);
  if (!crc) return std::unexpected(std::move(crc.error()));
  // The part number is taken from the request, not from the answer: "partNumber" of 3 in the query
  // gives 3. It is 1 when there is no query or no such entry, and a value that is not a number is
  // an error.
  std::int64_t part_number = 1;
  if (request.query) {
    auto parsed = orv_kiv_sdk::internal::get_map_value_i64(*request.query, "partNumber", 1);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    part_number = *parsed;
  }
  const auto& h = response.headers;
  return UploadPartOutput{
      .part_number = part_number,
      .etag = get_header_string(h, "ETag"),
      .ssec_algorithm = get_header_string(h, "x-kiv-server-side-encryption-customer-algorithm"),
      .ssec_key_md5 = get_header_string(h, "x-kiv-server-side-encryption-customer-key-md5"),
      .server_side_encryption = get_header_string(h, "x-kiv-server-side-encryption"),
      .server_side_encryption_key_id =
          get_header_string(h, "x-kiv-server-side-encryption-kms-key-id"),
      .hash_crc64ecma = crc->value_or(0),
      .request_info = std::move(info)};
}

// The name of the offset header is a parameter, so operations that report their next offset under
// different names can share this reader.
KivResult<OffsetWriteOutput> parse_offset_write(SentRequest request,
                                                const platform::http::Response& response,
                                                RequestInfo info,
                                                std::string_view next_offset_header) {
  auto crc = check_crc64(response.headers, request.transfer);
  if (!crc) return std::unexpected(std::move(crc.error()));
  // 0 is the fallback for an answer without the header, while an unreadable number fails the call.
  auto next = orv_kiv_sdk::internal::get_header_i64(response.headers, next_offset_header, 0);
  if (!next) return std::unexpected(std::move(next.error()));
  return OffsetWriteOutput{
      .request_info = std::move(info), .hash_crc64ecma = crc->value_or(0), .next_offset = *next};
}

}  // namespace orv_kiv_sdk::asynchronous::object
