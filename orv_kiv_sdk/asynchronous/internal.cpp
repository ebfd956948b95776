/*
 * Turns an HTTP answer into the values the client reports. Headers are sorted first into request
 * information, user metadata and the error code, and the body is then collected chunk by chunk
 * under a size cap. For a failed answer both meet: the error is built from the JSON record in the
 * body when one can be read, and from the status and the headers collected earlier otherwise.
 */
#include "orv_kiv_sdk/asynchronous/internal.h"

#include <algorithm>

#include <fmt/format.h>

#include "orv_kiv_sdk/internal/header_readers.h"
#include "orv_kiv_sdk/records/error_response.h"
#include "platform/http/headers.h"
#include "platform/text/utf8.h"
#include "platform/url/percent.h"

namespace orv_kiv_sdk::asynchronous::internal {

namespace asio = boost::asio;

// Every header ends up in `info.header` under its lower-case name, including those that also fill
// a dedicated field. When a name repeats, the last value wins.
ResponseHeaders read_response_headers(const platform::http::Response& response) {
  ResponseHeaders out;
  out.info.status_code = static_cast<std::int64_t>(response.status);
  constexpr std::string_view kMetaPrefix = "x-kiv-meta-";
  for (const auto& [raw_name, raw_value] : response.headers) {
    // The HTTP client hands the names over in lower case already; only a name
    // that is not gets a lowered copy.
    std::string lowered;
    const bool is_lower =
        std::none_of(raw_name.begin(), raw_name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!is_lower) lowered = platform::http::to_lower(raw_name);
    // Refers to one of two strings, which is why `lowered` is declared outside the branch: it has
    // to live as long as this reference.
    const std::string& name = is_lower ? raw_name : lowered;
    std::string value = orv_kiv_sdk::internal::header_value_to_string(raw_value);
    if (name == "x-kiv-ec") {
      out.ec = value;
    } else if (name == "x-kiv-id-2") {
      out.info.id2 = value;
    } else if (name == "x-kiv-request-id") {
      out.info.request_id = value;
    } else if (name.starts_with(kMetaPrefix)) {
      // A name or value that does not decode to UTF-8 adds no entry; the header
      // itself is still kept below.
      std::string key =
          platform::url::percent_decode(std::string_view(name).substr(kMetaPrefix.size()));
      std::string decoded = platform::url::percent_decode(value);
      if (platform::text::is_valid_utf8(key) && platform::text::is_valid_utf8(decoded))
        out.meta.insert_or_assign(std::move(key), std::move(decoded));
    }
    // Comes last because it moves `value` away; the branches above copy or decode it first.
    out.info.header.insert_or_assign(name, std::move(value));
  }
  return out;
}

// Holds `response` by reference across suspensions, so the caller must keep it alive until the
// coroutine finishes.
asio::awaitable<KivResult<std::string>> read_response_body(platform::http::Response& response) {
  const auto too_large = [](std::uint64_t length) {
    return KivError::client_error_from_string(fmt::format(
        "response body too large: {} bytes, max allowed: {} bytes", length, kMaxResponseBody));
  };
  // Refuses an oversized answer before pulling any chunk. This also bounds the reservation below,
  // which trusts the announced length.
  if (response.content_length && *response.content_length > kMaxResponseBody)
    co_return std::unexpected(too_large(*response.content_length));
  std::string body;
  body.reserve(response.content_length ? *response.content_length : 8192);
  // An answer without a body stream counts as an empty body, not as an error.
  if (!response.body) co_return body;
  for (;;) {
    auto chunk = co_await response.body->next();
    if (!chunk) {
      co_return std::unexpected(KivError::client_error_with_cause(
          "stream read error", KivErrorCauseKind::IoError, std::move(chunk.error())));
    }
    if (!*chunk) break;
    // A body without an announced length that grows past the cap is an error,
    // never a silently shortened success.
    if (body.size() + (*chunk)->size() > kMaxResponseBody)
      co_return std::unexpected(too_large(body.size() + (*chunk)->size()));
    body.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
  co_return body;
}

// Where both sources offer an error code, the record's `ec` is used and the header's is ignored;
// the request id and `id2` come from the headers in either case.
asio::awaitable<KivError> error_from_response(HttpMethod method, platform::http::Response response,
                                              ResponseHeaders headers) {
  RequestInfo& info = headers.info;
  if (method != HttpMethod::Head) {
    auto body = co_await read_response_body(response);
    // A body that is too large, breaks off or is empty is not reported as such. It leads to the
    // fallback below, so the caller still learns the status of the answer.
    if (body && !body->empty()) {
      auto record = error_response_from_json(*body);
      if (record) {
        co_return KivError::server_error(ServerErrorParts{.message = std::move(record->message),
                                                          .code = std::move(record->code),
                                                          .host_id = std::move(record->host_id),
                                                          .resource = std::move(record->resource),
                                                          .request_id = std::move(info.request_id),
                                                          .ec = std::move(record->ec),
                                                          .key = std::move(record->key),
                                                          .id2 = std::move(info.id2),
                                                          .header = std::move(info.header),
                                                          .status_code = info.status_code});
      }
    }
  }
  // The fields of `info` are still intact here, because the branch that moves them out returns at
  // once.
  co_return KivError::server_error(
      ServerErrorParts{.message = fmt::format("unexpected status code: {:03}", info.status_code),
                       .request_id = std::move(info.request_id),
                       .ec = std::move(headers.ec),
                       .id2 = std::move(info.id2),
                       .header = std::move(info.header),
                       .status_code = info.status_code});
}

}  // namespace orv_kiv_sdk::asynchronous::internal
