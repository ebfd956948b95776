// Every answer of the internal object store becomes an operation output or an
// error here: the request information and user metadata from the headers, the
// output parser below status 300, a server error (with the JSON error body)
// from 300 up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/records/error_response.h"
#include "kiv_sdk/records/request_info.h"
#include "kiv_sdk/request.h"
#include "orv_kiv_sdk/error.h"
#include "platform/http/client.h"
#include "platform/json/error.h"

namespace kiv_sdk::internal {

struct ResponseHead {
  RequestInfo info;
  StringMap meta;  // "x-kiv-meta-" headers, name suffix and value percent-decoded
};

// Names lower-cased, values as text (unusable values empty), the last value of
// a repeated name; the request id from the last "x-kiv-request-id".
ResponseHead read_response_head(const platform::http::Response& response);

// The request information keeps one value per header name, so an answer
// that names two different CRC-32C values fails here rather than passing on
// whichever came last: "conflicting values for CRC32C header {}".
KivResult<void> check_single_crc32c(const platform::http::Headers& headers);

// One JSON record from the whole body, or "parse json error" (JsonError cause).
template <class T, class Reader>
KivResult<T> parse_json_body(std::string_view body, Reader&& from_json) {
  platform::json::Result<T> record = from_json(body);
  if (!record) {
    return std::unexpected(KivError::client_error_with_cause(
        "parse json error", orv_kiv_sdk::KivErrorCauseKind::JsonError, record.error().to_string()));
  }
  return std::move(*record);
}

boost::asio::awaitable<KivResult<V1ErrorResponse>> read_error_body(platform::http::Response response);

// The server error of a status of 300 or more; the body is read only when a
// non-empty length is announced, and a body that does not read leaves the
// message and ec empty.
boost::asio::awaitable<KivError> server_error_of(platform::http::Response response, RequestInfo info,
                                                 std::string host_id);

// `parser(request, response, info, meta, mode)` returns awaitable<KivResult<Output>>.
template <class Output, class Parser>
boost::asio::awaitable<KivResult<Output>> read_response(TranslatedRequest request,
                                                        platform::http::Response response,
                                                        std::uint8_t mode, Parser parser) {
  ResponseHead head = read_response_head(response);
  if (response.status < 300) {
    co_return co_await parser(std::move(request), std::move(response), std::move(head.info),
                              std::move(head.meta), mode);
  }
  // The connection layer does not record the peer address here.
  co_return std::unexpected(co_await server_error_of(std::move(response), std::move(head.info), {}));
}

}  // namespace kiv_sdk::internal
