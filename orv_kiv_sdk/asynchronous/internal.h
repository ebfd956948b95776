// Response handling of the public-cloud client: the request information and
// user metadata of an answer, whole-body collection under the 50 MiB cap, and
// the split into the operation's output parser or a service error.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/http/client.h"

namespace orv_kiv_sdk::asynchronous::internal {

inline constexpr std::uint64_t kMaxResponseBody = 52'428'800;

using UserMeta = std::map<std::string, std::string>;

struct ResponseHeaders {
  RequestInfo info;
  UserMeta meta;   // "x-kiv-meta-" headers, name and value percent-decoded
  std::string ec;  // "x-kiv-ec"
};

ResponseHeaders read_response_headers(const platform::http::Response& response);

// The whole body. Errors: "response body too large: {} bytes, max allowed: {}
// bytes" (announced or, without an announced length, found while reading) and
// "stream read error" (cause IoError).
boost::asio::awaitable<KivResult<std::string>> read_response_body(
    platform::http::Response& response);

// The service error of a failed answer: from its JSON error record when the
// body holds one (never read for HEAD), else "unexpected status code: NNN".
boost::asio::awaitable<KivError> error_from_response(HttpMethod method,
                                                     platform::http::Response response,
                                                     ResponseHeaders headers);

// Status 100 to 299 goes to `parse(request, response, info, meta)`, an
// awaitable of KivResult<Output>; anything else is the service error.
template <class Output, class Request, class Parse>
boost::asio::awaitable<KivResult<Output>> handle_response(Request& request,
                                                          platform::http::Response response,
                                                          Parse parse) {
  ResponseHeaders headers = read_response_headers(response);
  if (response.status <= 299) {
    co_return co_await parse(request, std::move(response), std::move(headers.info),
                             std::move(headers.meta));
  }
  co_return std::unexpected(
      co_await error_from_response(request.method, std::move(response), std::move(headers)));
}

}  // namespace orv_kiv_sdk::asynchronous::internal
