// The GetObject output: the object's header fields and its body as a stream
// that checks the announced length and, for a whole-object read, the CRC-64.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/internal.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/object/object_headers.h"
#include "orv_kiv_sdk/reader.h"
#include "platform/http/client.h"

namespace orv_kiv_sdk {

struct GetObjectOutput {
  HeadObjectOutput head;  // carries the request info
  std::string content_range;
  // Reading it fails with "premature end, expected {}, actual {}" or "expect
  // crc64 {}, actual crc64 {}".
  std::unique_ptr<reader::RequestBodyReader> content;
};

inline const RequestInfo& request_info_of(const GetObjectOutput& output) {
  return output.head.request_info;
}

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::asynchronous::object {

// What the parser reads of the GetObject request as it was sent.
struct SentGetObject {
  bool enable_crc = false;
  const RequestStringMap& header;
  const std::optional<RequestStringMap>& query;
  const std::optional<TransferSettings>& transfer;
  // What the body's transfer events report.
  std::string_view operation;
  std::string_view bucket;
  std::string_view key;
  std::int64_t retry_count = 0;
};

KivResult<GetObjectOutput> parse_get_object_parts(const SentGetObject& request,
                                                  platform::http::Response response,
                                                  RequestInfo info, internal::UserMeta meta);

// The CRC-64 is checked when the request's CRC switch is on, it asked for no
// "Range" and no "x-kiv-process", the answer is not chunked, and the answer
// names its CRC-64 (without "x-kiv-hash-crc64ecma" nothing is compared). A
// transfer listener of the request hears the body's progress as it is read.
template <class Body>
KivResult<GetObjectOutput> parse_get_object(const HttpRequest<Body>& request,
                                            platform::http::Response response, RequestInfo info,
                                            internal::UserMeta meta) {
  const SentGetObject sent{.enable_crc = request.enable_crc,
                           .header = request.header,
                           .query = request.query,
                           .transfer = request.transfer,
                           .operation = request.operation,
                           .bucket = request.bucket,
                           .key = request.key,
                           .retry_count = request.retry_count};
  return parse_get_object_parts(sent, std::move(response), std::move(info), std::move(meta));
}

}  // namespace orv_kiv_sdk::asynchronous::object
