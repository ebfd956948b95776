// The outputs of the multipart answers that carry only headers: an uploaded
// part (part number and ETag) and the request information alone.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/records/request_info.h"
#include "kiv_sdk/request.h"
#include "orv_kiv_sdk/error.h"
#include "platform/http/client.h"

namespace kiv_sdk {

struct UploadPartOutput {
  std::int64_t part_number = 0;
  std::string etag;
  RequestInfo request_info;
};

struct RequestInfoOutput {
  RequestInfo request_info;
};

// Part number from the request's "partNumber"; ETag from "X-Kiv-ETag", or with
// mode 1 from "ETag" without its double quotes.
boost::asio::awaitable<KivResult<UploadPartOutput>> parse_upload_part_output(
    TranslatedRequest request, platform::http::Response response, RequestInfo info, StringMap meta,
    std::uint8_t mode);

boost::asio::awaitable<KivResult<RequestInfoOutput>> parse_request_info_output(
    TranslatedRequest request, platform::http::Response response, RequestInfo info, StringMap meta,
    std::uint8_t mode);

}  // namespace kiv_sdk
