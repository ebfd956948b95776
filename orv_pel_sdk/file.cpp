/*
 * Edits request headers for conditional writes: one helper replaces a header, the other turns the
 * overwrite options into If-None-Match or If-Match.
 */
#include "orv_pel_sdk/file.h"

#include <algorithm>

namespace orv_pel_sdk::file {

void set_header(platform::http::Headers& headers, std::string_view name, std::string value) {
  // Removes every entry with this name in any letter case, so exactly one remains after the
  // append.
  std::erase_if(headers, [&](const auto& h) { return platform::http::iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::expected<void, std::string> apply_write_conditions(platform::http::Headers& headers,
                                                        bool forbid_overwrite,
                                                        const std::optional<std::string>& if_match) {
  // All checks run before the first header is set, so a refused call leaves the headers unchanged.
  if (forbid_overwrite && if_match) {
    return std::unexpected(std::string("if_match cannot be used with forbid_overwrite"));
  }
  if (if_match) {
    // Reading bytes as unsigned lets those from 0x80 up pass; as negative chars they would count
    // as control characters.
    for (unsigned char c : *if_match) {
      if (c != '\t' && (c < 0x20 || c == 0x7F)) {
        return std::unexpected("invalid if-match header: " + *if_match);
      }
    }
  }
  if (forbid_overwrite) set_header(headers, "If-None-Match", "*");
  if (if_match) set_header(headers, "If-Match", *if_match);
  return {};
}

}  // namespace orv_pel_sdk::file
