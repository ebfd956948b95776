/*
 * Turns the status, headers and body of an HTTP answer into request information or a PelSdkError,
 * and checks the outcome fields of copy and part-copy answers. Header values have to pass
 * is_printable before they are kept, so response_info and error_for_status report the same request
 * id and the same header map for one answer. A failing body is read as an enveloped record, then
 * as a bare one, and is otherwise kept as a bounded excerpt. The functions share no state.
 */
#include "orv_pel_sdk/client/response.h"

#include <fmt/format.h>

#include "platform/text/ascii.h"
#include "platform/text/trim.h"
#include "platform/text/utf8.h"

namespace orv_pel_sdk {

namespace {

// The first of these names that is present decides, usable or not.
std::optional<std::string_view> request_id_header(const platform::http::Headers& headers) {
  for (std::string_view name : {"x-pel-request-id", "x-request-id", "X-Request-Id"}) {
    if (auto value = platform::http::find_header(headers, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> usable_request_id(const platform::http::Headers& headers) {
  auto value = request_id_header(headers);
  if (!value || !client::is_printable(*value)) return std::nullopt;
  return std::string(*value);
}

std::map<std::string, std::string> printable_headers(const platform::http::Headers& headers) {
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : headers) {
    if (client::is_printable(value)) map[platform::http::to_lower(name)] = value;
  }
  return map;
}

// Copies the valid stretch, writes U+FFFD for the bad sequence and goes on behind it. For the
// bytes a, FF, z the first pass finds one valid byte and one bad byte, so pos moves to 2 and the
// second pass appends z.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a replacement takes three bytes, so the result can outgrow the input.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto bad = platform::text::validate_utf8(bytes.substr(pos));
    if (!bad) {
      out.append(bytes.substr(pos));
      break;
    }
    out.append(bytes.substr(pos, bad->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // A sequence cut off at the end is replaced once as a whole.
    pos += bad->valid_up_to + bad->error_len.value_or(bytes.size() - pos - bad->valid_up_to);
  }
  return out;
}

}  // namespace

bool client::is_printable(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

ResponseInfo client::response_info(std::uint16_t status, const platform::http::Headers& headers) {
  ResponseInfo info;
  info.request_id = usable_request_id(headers).value_or("");
  info.headers = printable_headers(headers);
  info.status_code = status;
  return info;
}

std::string client::body_snippet(std::string_view body) {
  // The cut is made on bytes and can split a character; lossy_utf8 then turns the remainder into
  // one U+FFFD.
  std::string text = lossy_utf8(body.substr(0, kSnippetLimit));
  if (body.size() > kSnippetLimit) text += "...(truncated)";
  return text;
}

std::optional<PelSdkError> client::error_for_status(std::uint16_t status,
                                                    const platform::http::Headers& headers,
                                                    std::string_view body) {
  if (status < 400) return std::nullopt;
  auto header_id = usable_request_id(headers);
  std::optional<PelError> record;
  // An envelope counts only if it holds an error record; otherwise the same body is tried as a
  // bare record, which is how {"code":"C","message":"M"} is read.
  if (auto envelope = ErrorEnvelope::from_json(body); envelope && envelope->error) {
    record = std::move(envelope->error);
  } else if (auto bare = PelError::from_json(body)) {
    record = std::move(*bare);
  } else {
    record = PelError{"UnknownError", body_snippet(body), header_id, std::nullopt, std::nullopt};
  }
  // An id in the body wins; the one from the headers only fills a gap.
  if (!record->request_id) record->request_id = header_id;
  // Headers and status come from the HTTP answer and overwrite whatever the parsed body set.
  record->headers = printable_headers(headers);
  record->status = status;
  return PelSdkError(PelSdkError::Server{std::move(*record)});
}

PelResult<std::string> client::security_token_header_value(std::string_view token) {
  if (!platform::http::is_valid_header_value(token)) {
    return std::unexpected(PelSdkError::client("invalid security token: failed to parse header value"));
  }
  return std::string(token);
}

PelResult<std::string> client::authorization_header_value(std::string_view value) {
  if (!platform::http::is_valid_header_value(value)) {
    return std::unexpected(PelSdkError::client("invalid authorization: failed to parse header value"));
  }
  return std::string(value);
}

PelResult<void> check_copy_file_status(std::string_view status) {
  const std::string_view trimmed = platform::text::trim_whitespace(status);
  if (trimmed.size() == 7 && platform::http::iequals(trimmed, "success")) return {};
  return std::unexpected(PelSdkError::invalid_response(
      fmt::format("copy_file response status is not Success: {}", trimmed)));
}

PelResult<void> check_status(const CopyFileOutput& output) {
  return check_copy_file_status(output.status);
}

PelResult<void> require_etag(const UploadPartCopyOutput& output) {
  // An ETag of blanks alone counts as missing.
  if (platform::text::trim_whitespace(output.etag).empty()) {
    return std::unexpected(PelSdkError::invalid_response("upload_part_copy response missing ETag"));
  }
  return {};
}

}  // namespace orv_pel_sdk
