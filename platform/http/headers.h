// Header lists as they travel: ordered name/value pairs, names compared
// without regard to ASCII case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

bool iequals(std::string_view a, std::string_view b);
std::string to_lower(std::string_view text);

// The value of the first header of that name.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A token of RFC 9110 (method names, header names).
bool is_token(std::string_view text);
// Visible ASCII, blanks, tabs and bytes from 0x80 up; no CR, LF, NUL or other controls.
bool is_valid_header_value(std::string_view text);

}  // namespace platform::http
