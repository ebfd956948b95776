// Readers of response headers and small conversions the output parsers share:
// visible-text header values, percent-decoded values, decimal numbers with the
// caller's default, HTTP and RFC 3339 dates, body text and request-map values.
// Absent or non-text values never fail; malformed numbers and dates do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "platform/text/ascii.h"

namespace orv_kiv_sdk::internal {

// The first value of a header in any sequence of name/value pairs (the
// transport's ordered list or a map), names compared without ASCII case.
template <class Headers>
std::optional<std::string_view> first_header_value(const Headers& headers, std::string_view name);

// Every byte a tab or from 0x20 to 0x7E.
bool is_visible_text(std::string_view value);

// An owned copy when visible, else the empty text.
std::string header_value_to_string(std::string_view value);

// The readers on an already looked-up value (none: absent).
std::string_view visible_or_empty(std::optional<std::string_view> value);
std::string decode_header_value(std::optional<std::string_view> value);
KivResult<std::int64_t> header_value_i64(std::optional<std::string_view> value,
                                         std::int64_t default_value);
KivResult<std::uint64_t> header_value_u64(std::optional<std::string_view> value,
                                          std::uint64_t default_value);

template <class Headers>
std::string get_header_string(const Headers& headers, std::string_view name) {
  return std::string(visible_or_empty(first_header_value(headers, name)));
}

// A view into `headers`, valid while they live.
template <class Headers>
std::string_view get_header_str(const Headers& headers, std::string_view name) {
  return visible_or_empty(first_header_value(headers, name));
}

// Percent-decoded; a result that is not UTF-8 gives the empty text.
template <class Headers>
std::string get_header_decoded(const Headers& headers, std::string_view name) {
  return decode_header_value(first_header_value(headers, name));
}

template <class Headers>
KivResult<std::int64_t> get_header_i64(const Headers& headers, std::string_view name,
                                       std::int64_t default_value) {
  return header_value_i64(first_header_value(headers, name), default_value);
}

template <class Headers>
KivResult<std::uint64_t> get_header_u64(const Headers& headers, std::string_view name,
                                        std::uint64_t default_value) {
  return header_value_u64(first_header_value(headers, name), default_value);
}

// RFC 2822 (obsolete zones included) in UTC; the empty text gives none.
KivResult<std::optional<UtcTime>> parse_http_date(std::string_view text);
// RFC 3339 in UTC; the empty text gives none.
KivResult<std::optional<UtcTime>> parse_rfc3339_date(std::string_view text);

// The body as text when it is UTF-8, else "trans string error".
KivResult<std::string> trans_string(std::string body);

// The stored value of an exact name, or the empty text.
std::string_view get_map_value(const RequestStringMap& map, std::string_view name);

// A decimal of the signed reader's form: optional sign, digits, in range.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);
// Optional "+", digits, in range.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// "parse value error with input {}".
KivError parse_value_error(std::string_view text);

bool is_header_name(std::string_view name);

template <class Headers>
std::optional<std::string_view> first_header_value(const Headers& headers, std::string_view name) {
  if (!is_header_name(name)) return std::nullopt;
  for (const auto& [header_name, value] : headers) {
    if (platform::text::eq_ignore_ascii_case(header_name, name)) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace orv_kiv_sdk::internal
