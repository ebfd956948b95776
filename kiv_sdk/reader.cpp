/*
 * Turns response heads into request information and metadata, and failed responses into server
 * errors. read_response() calls read_response_head() first, while the headers are still in place,
 * and passes the result to server_error_of() for a status of 300 or more. That function tries
 * read_error_body() for the details, but the status, headers and request id it reports come from
 * the head.
 */
#include "kiv_sdk/reader.h"

#include "kiv_sdk/body_reader.h"
#include "kiv_sdk/internal.h"
#include <fmt/format.h>

#include "platform/http/headers.h"
#include "platform/text/ascii.h"
#include "platform/text/trim.h"
#include "platform/text/utf8.h"
#include "platform/url/percent.h"

namespace kiv_sdk::internal {

ResponseHead read_response_head(const platform::http::Response& response) {
  ResponseHead head;
  head.info.status_code = response.status;
  constexpr std::string_view kMeta = "x-kiv-meta-";
  for (const auto& [raw_name, raw_value] : response.headers) {
    std::string name = platform::http::to_lower(raw_name);
    std::string value = header_text(raw_value);
    if (name == "x-kiv-request-id") {
      head.info.request_id = value;
    } else if (name.size() >= kMeta.size() && name.starts_with(kMeta)) {
      // The name was lower-cased before decoding, so X-Kiv-Meta-My%20Key is stored as "my key".
      std::string meta_name = platform::url::percent_decode(std::string_view(name).substr(kMeta.size()));
      std::string meta_value = platform::url::percent_decode(value);
      // A pair that decodes to invalid UTF-8, such as a name ending in %ff, is left out of the
      // metadata but still kept undecoded among the headers.
      if (platform::text::is_valid_utf8(meta_name) && platform::text::is_valid_utf8(meta_value)) {
        head.meta.insert_or_assign(std::move(meta_name), std::move(meta_value));
      }
    }
    // This must come last, because it moves out the name and value that the branches above read.
    head.info.header.insert_or_assign(std::move(name), std::move(value));
  }
  return head;
}

KivResult<void> check_single_crc32c(const platform::http::Headers& headers) {
  constexpr std::string_view kName = "x-kiv-hash-crc32c";
  std::optional<std::string_view> first;
  for (const auto& [name, value] : headers) {
    if (!platform::text::eq_ignore_ascii_case(name, kName)) continue;
    const std::string_view trimmed = platform::text::trim_whitespace(value);
    if (!first) {
      // Repeats that agree after trimming are accepted; only a different value is a conflict.
      first = trimmed;
    } else if (*first != trimmed) {
      return std::unexpected(
          KivError::client_error_from_string(fmt::format("conflicting values for CRC32C header {}", kName)));
    }
  }
  return {};
}

boost::asio::awaitable<KivResult<V1ErrorResponse>> read_error_body(platform::http::Response response) {
  auto body = co_await read_response_body(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return parse_json_body<V1ErrorResponse>(*body, V1ErrorResponse::from_json);
}

boost::asio::awaitable<KivError> server_error_of(platform::http::Response response, RequestInfo info,
                                                 std::string host_id) {
  orv_kiv_sdk::ServerErrorParts parts;
  parts.code = std::to_string(info.status_code);
  parts.status_code = info.status_code;
  parts.host_id = std::move(host_id);
  if (response.content_length && *response.content_length != 0) {
    auto error_body = co_await read_error_body(std::move(response));
    // Only message and ec are taken from the body; its own code and request_id are ignored.
    if (error_body) {
      parts.message = std::move(error_body->error.message);
      parts.ec = std::move(error_body->error.ec);
    }
  }
  parts.request_id = std::move(info.request_id);
  parts.header = std::move(info.header);
  co_return KivError::server_error(std::move(parts));
}

}  // namespace kiv_sdk::internal
