// How a file-space answer is judged: the request information every answer
// yields, the error made from a failing status, the bounded body excerpt of
// error messages and the small protocol checks of copy and part-copy answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orv_pel_sdk/error.h"
#include "orv_pel_sdk/records/file_answers.h"
#include "orv_pel_sdk/records/request_info.h"
#include "platform/http/headers.h"

namespace orv_pel_sdk {

using ResponseInfo = RequestInfo;

namespace client {

inline constexpr std::size_t kSnippetLimit = 16384;

// Request id, printable headers (lower-case names, the last usable value wins)
// and status of an answer.
ResponseInfo response_info(std::uint16_t status, const platform::http::Headers& headers);

// Nothing below 400; else the service's error record from the body (enveloped,
// bare, or "UnknownError" with the body's excerpt).
std::optional<PelSdkError> error_for_status(std::uint16_t status,
                                            const platform::http::Headers& headers,
                                            std::string_view body);

// At most the first 16384 bytes as UTF-8 (bad sequences replaced), then
// "...(truncated)" when the body is longer.
std::string body_snippet(std::string_view body);

// Whether every byte is a tab or printable ASCII.
bool is_printable(std::string_view value);

PelResult<std::string> security_token_header_value(std::string_view token);
PelResult<std::string> authorization_header_value(std::string_view value);

}  // namespace client

// A copy answer's Status must read "success" (any case, trimmed).
PelResult<void> check_copy_file_status(std::string_view status);
PelResult<void> check_status(const CopyFileOutput& output);
PelResult<void> require_etag(const UploadPartCopyOutput& output);

}  // namespace orv_pel_sdk
