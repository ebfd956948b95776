// The CopyObject output and the reader of a copy answer's JSON body, which the
// part copy shares: an empty ETag there makes a success status a service error.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/internal.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/http/client.h"

namespace orv_kiv_sdk {

struct CopyObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::string copy_source_version_id;
  std::string version_id;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::optional<UtcTime> last_modified;
};

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::asynchronous::object {

// What a finished copy reports in its body.
struct CopyAnswer {
  std::string etag;  // never empty
  std::optional<UtcTime> last_modified;
};

// Reads the whole body (at most 50 MiB) as the copy result. Errors: the body
// collector's, "parse json error", "parse date time error with input {}", and
// for an empty ETag the service error of the result's error members with the
// answer's request information (its status, although below 300).
boost::asio::awaitable<KivResult<CopyAnswer>> read_copy_answer(platform::http::Response& response,
                                                               const RequestInfo& info);

boost::asio::awaitable<KivResult<CopyObjectOutput>> parse_copy_object(
    platform::http::Response response, RequestInfo info);

}  // namespace orv_kiv_sdk::asynchronous::object
