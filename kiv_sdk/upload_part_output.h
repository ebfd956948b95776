// The outputs of the multipart answers: an uploaded or copied part (part
// number and ETag), a created upload, the listing of uploads, and the request
// information alone.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/reader.h"
#include "kiv_sdk/records/multipart.h"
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

struct UploadPartCopyOutput {
  RequestInfo request_info;
  std::string etag;
  std::string copy_source_version_id;
  std::int64_t part_number = 0;
};

struct RequestInfoOutput {
  RequestInfo request_info;
};

// Part number from the request's "partNumber"; ETag from "X-Kiv-ETag", or with
// mode 1 from "ETag" without its double quotes.
boost::asio::awaitable<KivResult<UploadPartOutput>> parse_upload_part_output(
    TranslatedRequest request, platform::http::Response response, RequestInfo info, StringMap meta,
    std::uint8_t mode);

// The part uploads' answers: "X-Kiv-ETag" and the request's part number.
boost::asio::awaitable<KivResult<UploadPartOutput>> parse_upload_part(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);
boost::asio::awaitable<KivResult<UploadPartCopyOutput>> parse_upload_part_copy(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);

// The answers that carry nothing but their request information.
boost::asio::awaitable<KivResult<RequestInfoOutput>> parse_request_info(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);

// The upload id from the enveloped create answer.
boost::asio::awaitable<KivResult<CreateMultipartUploadOutput>> parse_create_multipart_upload(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);
// The listing of unfinished uploads with their start times read.
boost::asio::awaitable<KivResult<ListMultipartUploadsOutput>> parse_list_multipart_uploads(
    TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);

boost::asio::awaitable<KivResult<RequestInfoOutput>> parse_request_info_output(
    TranslatedRequest request, platform::http::Response response, RequestInfo info, StringMap meta,
    std::uint8_t mode);

}  // namespace kiv_sdk
