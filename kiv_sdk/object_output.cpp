/*
 * Turns HTTP answers into typed outputs, mostly from their headers. The parse coroutines take the
 * sent request, the response and an already extracted head, whose request info they move into the
 * output. Head and get share parse_object_headers; put and append share checked_crc64, which
 * compares the service's checksum with the one in the request's transfer record. A get passes its
 * body on unread as a stream, while the file status reads its body here as JSON.
 */
#include "kiv_sdk/object_output.h"

#include <fmt/format.h>

#include "kiv_sdk/body_reader.h"
#include "kiv_sdk/internal.h"
#include "kiv_sdk/transfer_body.h"
#include "orv_kiv_sdk/internal/header_readers.h"
#include "platform/log/log.h"

namespace kiv_sdk {
namespace {

constexpr std::string_view kTarget = "kiv_sdk::kiv";

std::string header_of(const platform::http::Headers& headers, std::string_view name) {
  return internal::header_string(headers, name);
}

constexpr std::string_view kCrcHeader = "x-kiv-hash-crc64ecma";

// Tells a missing or empty checksum header from a genuine 0, which the numeric reader cannot do
// because its default is also 0.
bool answer_has_crc64(const platform::http::Headers& headers) {
  const auto announced = orv_kiv_sdk::internal::first_header_value(headers, kCrcHeader);
  return announced && !announced->empty();
}

}  // namespace

boost::asio::awaitable<KivResult<HeadObjectOutput>> HeadObjectOutput::parse(
    TranslatedRequest, platform::http::Response response, internal::ResponseHead head) {
  co_return object::parse_object_headers(response.headers, std::move(head.info),
                                         std::move(head.meta));
}

boost::asio::awaitable<KivResult<GetObjectOutput>> GetObjectOutput::parse(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head) {
  auto fields =
      object::parse_object_headers(response.headers, std::move(head.info), std::move(head.meta));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  GetObjectOutput out;
  static_cast<HeadObjectOutput&>(out) = std::move(*fields);
  std::optional<std::uint64_t> expected;
  // A content length of -1 means the answer gave none, so the stream gets no expected size instead
  // of a huge number from the cast.
  if (out.content_length >= 0) expected = static_cast<std::uint64_t>(out.content_length);
  auto limiter = request.transfer ? request.transfer->rate_limiter : nullptr;
  std::optional<std::uint64_t> crc;
  // The checksum is handed on only if the request has a transfer record, that record asks for the
  // download check and the answer carries a value. In other cases crc stays empty, and a header
  // that cannot be read fails the get.
  if (request.transfer && request.transfer->check_download_crc64 &&
      answer_has_crc64(response.headers)) {
    auto announced = internal::get_header_u64(response.headers, kCrcHeader, 0);
    if (!announced) co_return std::unexpected(std::move(announced.error()));
    crc = *announced;
  }
  out.content =
      std::make_unique<DownloadBody>(std::move(response.body), expected, std::move(limiter), crc);
  co_return out;
}

boost::asio::awaitable<KivResult<PutObjectOutput>> PutObjectOutput::parse(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head) {
  PutObjectOutput out;
  // Checked before the output is filled, so a mismatch makes the whole put an error and the caller
  // gets no entity tag.
  auto crc = internal::checked_crc64(request, response.headers);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  out.hash_crc64ecma = *crc;
  out.etag = header_of(response.headers, "ETag");
  out.version_id = header_of(response.headers, "x-kiv-version-id");
  out.request_info = std::move(head.info);
  co_return out;
}

boost::asio::awaitable<KivResult<AppendObjectOutput>> AppendObjectOutput::parse(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head) {
  AppendObjectOutput out;
  auto crc = internal::checked_crc64(request, response.headers);
  if (!crc) co_return std::unexpected(std::move(crc.error()));
  out.hash_crc64ecma = *crc;
  // The default of 0 stands in for an absent header, so a 0 here does not prove that the service
  // sent an offset.
  auto offset = internal::get_header_i64(response.headers, "x-kiv-next-append-offset", 0);
  if (!offset) co_return std::unexpected(std::move(offset.error()));
  out.next_append_offset = *offset;
  out.request_info = std::move(head.info);
  co_return out;
}

boost::asio::awaitable<KivResult<DeleteObjectOutput>> DeleteObjectOutput::parse(
    TranslatedRequest, platform::http::Response response, internal::ResponseHead head) {
  DeleteObjectOutput out;
  out.version_id = header_of(response.headers, "x-kiv-version-id");
  // The comparison is exact: an absent header or another spelling such as "True" gives false.
  out.delete_marker = header_of(response.headers, "x-kiv-delete-marker") == "true";
  out.request_info = std::move(head.info);
  co_return out;
}

boost::asio::awaitable<KivResult<VersionedChangeOutput>> VersionedChangeOutput::parse(
    TranslatedRequest, platform::http::Response response, internal::ResponseHead head) {
  co_return VersionedChangeOutput{std::move(head.info),
                                  header_of(response.headers, "x-kiv-version-id")};
}

boost::asio::awaitable<KivResult<FileStatusOutput>> FileStatusOutput::parse(
    TranslatedRequest, platform::http::Response response, internal::ResponseHead head) {
  auto body = co_await internal::read_response_body(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto record =
      internal::parse_json_body<GetFileStatusOutput>(*body, GetFileStatusOutput::from_json);
  if (!record) co_return std::unexpected(std::move(record.error()));
  FileStatusOutput out;
  // The time must be read before the record is moved into `status` below. Without one, the output
  // keeps its default time, and one that does not parse fails the call.
  if (record->last_modified) {
    auto time = internal::parse_date_time(*record->last_modified);
    if (!time) co_return std::unexpected(std::move(time.error()));
    out.last_modified = *time;
  }
  out.status = std::move(*record);
  out.request_info = std::move(head.info);
  co_return out;
}

}  // namespace kiv_sdk

namespace kiv_sdk::internal {

// An answer without a CRC-64 is not compared.
KivResult<std::uint64_t> checked_crc64(const TranslatedRequest& request,
                                       const platform::http::Headers& headers) {
  // Read before the presence test, so that a malformed value is an error even when there is
  // nothing to compare it with.
  auto crc = internal::get_header_u64(headers, kCrcHeader, 0);
  if (!crc) return crc;
  if (!answer_has_crc64(headers)) {
    platform::log::debug(kTarget, "no crc64 in the answer of {}, nothing compared",
                         request.operation);
    return crc;
  }
  // The comparison needs a checksum recorded on the request side; without it the service's value
  // is returned unchecked. If the service sends 5 and the record holds 7, the message reads
  // "expect crc64 5, actual crc64 7".
  if (request.transfer && request.transfer->crc64 && *crc != *request.transfer->crc64) {
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("expect crc64 {}, actual crc64 {}", *crc, *request.transfer->crc64)));
  }
  return crc;
}

std::string header_string(const platform::http::Headers& headers, std::string_view name) {
  auto value = orv_kiv_sdk::internal::first_header_value(headers, name);
  // An absent header becomes an empty string, so callers cannot tell it from an empty one.
  return value ? header_text(*value) : std::string();
}

}  // namespace kiv_sdk::internal

namespace kiv_sdk::object {

// Takes the info and metadata by value so they can be moved into the result. They are moved last,
// after the date and the length, either of which can fail the whole parse.
KivResult<HeadObjectOutput> parse_object_headers(const platform::http::Headers& headers,
                                                 RequestInfo info, StringMap meta) {
  HeadObjectOutput out;
  out.etag = header_of(headers, "ETag");
  auto modified = orv_kiv_sdk::internal::parse_http_date(header_of(headers, "Last-Modified"));
  if (!modified) return std::unexpected(std::move(modified.error()));
  out.last_modified = *modified;
  out.delete_marker = header_of(headers, "x-kiv-delete-marker") == "true";
  out.version_id = header_of(headers, "x-kiv-version-id");
  // The default of -1 marks a missing length, which keeps it distinct from an empty object's 0;
  // GetObjectOutput::parse relies on this.
  auto length = internal::get_header_i64(headers, "Content-Length", -1);
  if (!length) return std::unexpected(std::move(length.error()));
  out.content_length = *length;
  out.content_type = header_of(headers, "Content-Type");
  out.request_info = std::move(info);
  out.meta = std::move(meta);
  return out;
}

}  // namespace kiv_sdk::object
