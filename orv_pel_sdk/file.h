// Write-condition headers of file uploads and multipart completions.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/http/headers.h"

namespace orv_pel_sdk::file {

// forbid_overwrite: "If-None-Match: *"; if_match: "If-Match" byte for byte.
// The two together, or an if_match with a control character, are refused
// and leave the headers unchanged.
std::expected<void, std::string> apply_write_conditions(platform::http::Headers& headers,
                                                        bool forbid_overwrite,
                                                        const std::optional<std::string>& if_match);

// Replaces every value under `name`.
void set_header(platform::http::Headers& headers, std::string_view name, std::string value);

}  // namespace orv_pel_sdk::file
