// Output records of the multipart operations and the parsers that build them
// from a success answer: headers, the JSON body, the CRC-64 check of a part,
// and the copy and callback answers that are errors despite their status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/file.h"
#include "orv_kiv_sdk/asynchronous/internal.h"
#include "orv_kiv_sdk/asynchronous/object/change_outputs.h"
#include "orv_kiv_sdk/asynchronous/object/upload_outputs.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/records/complete_multipart.h"
#include "orv_kiv_sdk/records/create_multipart.h"
#include "orv_kiv_sdk/records/list_uploads.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/http/client.h"

namespace orv_kiv_sdk {

using AbortMultipartUploadOutput = InfoOnlyOutput;

struct UploadPartCopyOutput {
  RequestInfo request_info;
  std::int64_t part_number = 1;
  std::string etag;
  std::optional<UtcTime> last_modified;
  std::string copy_source_version_id;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
};

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::asynchronous::multipart {

using internal::UserMeta;
using platform::http::Response;

boost::asio::awaitable<KivResult<CreateMultipartUploadOutput>> create_multipart_upload_output(
    DocumentRequest& request, Response response, RequestInfo info, UserMeta meta);

// Any body form; the body is not read. A recorded CRC-64 that differs from
// "x-kiv-hash-crc64ecma" fails with "expect crc64 {}, actual crc64 {}".
template <class Body>
boost::asio::awaitable<KivResult<UploadPartOutput>> upload_part_output(HttpRequest<Body>& request,
                                                                       Response response,
                                                                       RequestInfo info, UserMeta) {
  co_return object::parse_upload_part(object::sent(request), response, std::move(info));
}

// An answer whose copy result has no ETag is the service error it describes.
boost::asio::awaitable<KivResult<UploadPartCopyOutput>> upload_part_copy_output(
    DocumentRequest& request, Response response, RequestInfo info, UserMeta meta);

// The JSON answer, or with an "x-kiv-callback" request header the callback's
// answer (a 203 carrying an error record is that service error).
boost::asio::awaitable<KivResult<CompleteMultipartUploadOutput>> complete_multipart_upload_output(
    DocumentRequest& request, Response response, RequestInfo info, UserMeta meta);

boost::asio::awaitable<KivResult<AbortMultipartUploadOutput>> abort_multipart_upload_output(
    DocumentRequest& request, Response response, RequestInfo info, UserMeta meta);

// Every upload's "Initiated" text becomes its date; one bad date fails all.
boost::asio::awaitable<KivResult<ListMultipartUploadsOutput>> list_multipart_uploads_output(
    DocumentRequest& request, Response response, RequestInfo info, UserMeta meta);

}  // namespace orv_kiv_sdk::asynchronous::multipart
