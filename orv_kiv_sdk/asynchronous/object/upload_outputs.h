// Output records of the uploads (put, upload part, append, modify) and their
// parsers, which check the service's CRC-64 against what the body reader
// computed while sending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/internal.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/http/client.h"

namespace orv_kiv_sdk {

struct PutObjectOutput {
  std::string etag;
  std::string version_id;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::uint64_t hash_crc64ecma = 0;  // 0 when the answer names none
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::string callback_result;
  RequestInfo request_info;
};

struct UploadPartOutput {
  std::int64_t part_number = 1;
  std::string etag;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::uint64_t hash_crc64ecma = 0;
  RequestInfo request_info;
};

// Append and modify answers: the CRC-64 of the whole object and the offset
// the next append or modification must give.
struct OffsetWriteOutput {
  RequestInfo request_info;
  std::uint64_t hash_crc64ecma = 0;
  std::int64_t next_offset = 0;
};
using AppendObjectOutput = OffsetWriteOutput;
using ModifyObjectOutput = OffsetWriteOutput;

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::asynchronous::object {

// What the parsers read of the request as sent.
struct SentRequest {
  const RequestStringMap& header;
  const std::optional<RequestStringMap>& query;
  const std::optional<TransferSettings>& transfer;
};

template <class Body>
SentRequest sent(const HttpRequest<Body>& request) {
  return SentRequest{request.header, request.query, request.transfer};
}

// The service's "x-kiv-hash-crc64ecma", compared with the CRC-64 the send
// step recorded. Without the header, or without a recorded CRC-64 (the body
// was not sent to its end), nothing is compared.
KivResult<std::optional<std::uint64_t>> check_crc64(
    const platform::http::Headers& headers, const std::optional<TransferSettings>& transfer);

boost::asio::awaitable<KivResult<PutObjectOutput>> parse_put_object(
    SentRequest request, platform::http::Response response, RequestInfo info);
KivResult<UploadPartOutput> parse_upload_part(SentRequest request,
                                              const platform::http::Response& response,
                                              RequestInfo info);
// `next_offset_header`: "x-kiv-next-append-offset" or "x-kiv-next-modify-offset".
KivResult<OffsetWriteOutput> parse_offset_write(SentRequest request,
                                                const platform::http::Response& response,
                                                RequestInfo info,
                                                std::string_view next_offset_header);

}  // namespace orv_kiv_sdk::asynchronous::object
