/*
 * Builds the output of an object read from the response headers and wraps the body in a reader.
 * The content is not read here; the length, checksum, rate limit and listener are handed to the
 * reader as options.
 */
#include "orv_kiv_sdk/asynchronous/object/get_output.h"

#include "orv_kiv_sdk/internal/header_readers.h"
#include "platform/http/body.h"

namespace orv_kiv_sdk::asynchronous::object {

KivResult<GetObjectOutput> parse_get_object_parts(const SentGetObject& request,
                                                  platform::http::Response response,
                                                  RequestInfo info, internal::UserMeta meta) {
  // Copied now because the information is moved into the head parser below.
  std::optional<std::string> transfer_encoding;
  if (auto found = info.header.find("transfer-encoding"); found != info.header.end())
    transfer_encoding = found->second;
  const bool has_crc_header =
      orv_kiv_sdk::internal::first_header_value(response.headers, "x-kiv-hash-crc64ecma")
          .has_value();
  auto head =
      orv_kiv_sdk::object::parse_object_headers(response.headers, std::move(info), std::move(meta));
  if (!head) return std::unexpected(std::move(head.error()));
  GetObjectOutput out;
  out.content_range = orv_kiv_sdk::internal::get_header_string(response.headers, "Content-Range");

  // A Range request returns only part of the object, so its bytes are not checked against the
  // header's checksum.
  const bool check_crc = request.enable_crc && !request.header.contains("Range") &&
                         !(request.query && request.query->contains("x-kiv-process")) &&
                         transfer_encoding != "chunked" && has_crc_header;
  reader::ReaderOptions options;
  // An unknown length is negative and stays unset; casting -1 would give a huge count.
  if (head->content_length >= 0)
    options.content_length = static_cast<std::uint64_t>(head->content_length);
  if (check_crc) {
    options.crc_cell = std::make_shared<reader::CrcCell>();
    options.expected_crc = head->hash_crc64ecma;
  }
  if (const auto& transfer = request.transfer) {
    options.rate_limiter = transfer->rate_limiter;
    if (transfer->transfer_listener) {
      options.transfer_listener = transfer->transfer_listener;
      // Own copies, since the reader is handed out in the result and can outlive the request.
      options.operation = std::string(request.operation);
      options.bucket = std::string(request.bucket);
      options.key = std::string(request.key);
      options.retry_count = request.retry_count;
    }
  }
  std::unique_ptr<platform::bytes::ByteStream> body = std::move(response.body);
  // A response without a body still gets a readable, empty stream.
  if (!body) body = platform::http::buffers_body({});
  out.content = std::make_unique<reader::RequestBodyReader>(std::move(body), std::move(options));
  out.head = std::move(*head);
  return out;
}

}  // namespace orv_kiv_sdk::asynchronous::object
