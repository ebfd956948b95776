/*
 * Turns raw header values and body text into typed results. A looked-up value first passes
 * visible_or_empty, which makes absent and non-visible values the same empty text. The number
 * readers then trim it, return the caller's default if nothing is left, and otherwise parse it
 * strictly or fail with the trimmed text in the message. The date parsers take plain text and keep
 * "no date" apart from "bad date". Functions that return a string_view point into the caller's
 * storage and own nothing.
 */
#include "orv_kiv_sdk/internal/header_readers.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/text/trim.h"
#include "platform/text/utf8.h"
#include "platform/time/rfc2822.h"
#include "platform/time/rfc3339.h"
#include "platform/url/percent.h"

namespace orv_kiv_sdk::internal {
namespace {

// The empty text is refused, which is what makes a lone "+" or "-" fail once the sign has been
// removed.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Spaces and tabs trimmed; none when nothing is left or the value is absent.
std::optional<std::string_view> numeric_text(std::optional<std::string_view> value) {
  const std::string_view visible = visible_or_empty(value);
  // Only the ends are trimmed: " 1 2 " becomes "1 2", which the digit check later refuses.
  const std::string_view trimmed = platform::text::trim_chars(visible, " \t");
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The message quotes the input, and the parser's own explanation travels as the cause.
KivError date_error(std::string_view text, const platform::time::DateTimeParseError& error) {
  return KivError::client_error_with_cause(fmt::format("parse date time error with input {}", text),
                                           KivErrorCauseKind::DateTimeParseError,
                                           std::string(error.message()));
}

}  // namespace

// Accepts the characters of an HTTP token. first_header_value asks this before it scans, so a name
// such as "x kiv" finds nothing, whatever the headers hold.
bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool token = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool is_visible_text(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

std::string header_value_to_string(std::string_view value) {
  return is_visible_text(value) ? std::string(value) : std::string();
}

std::string_view visible_or_empty(std::optional<std::string_view> value) {
  if (!value || !is_visible_text(*value)) return {};
  return *value;
}

// Visibility is tested on the encoded form and UTF-8 on the decoded one. "%E4%B8%AD" is plain
// ASCII, passes, and decodes to 中; "%FF" passes too but decodes to a lone byte that is not UTF-8,
// so the result is empty.
std::string decode_header_value(std::optional<std::string_view> value) {
  std::string out = platform::url::percent_decode(visible_or_empty(value));
  if (!platform::text::is_valid_utf8(out)) return {};
  return out;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) return std::nullopt;
  // The digits are read without their sign into an unsigned value, because the smallest int64 has
  // a magnitude one larger than the largest int64.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars reports a value beyond 64 bits through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive int64 form, so the minimum is returned
    // directly instead of being negated.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  std::string_view digits = text;
  // Only "+" is removed. A "-" stays in the text and fails the digit check, so even "-0" is
  // refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Unlike date_error, this attaches no cause.
KivError parse_value_error(std::string_view text) {
  return KivError::client_error_from_string(fmt::format("parse value error with input {}", text));
}

KivResult<std::int64_t> header_value_i64(std::optional<std::string_view> value,
                                         std::int64_t default_value) {
  const auto text = numeric_text(value);
  // The default is returned as it is for absent, non-visible and blank values alike.
  if (!text) return default_value;
  if (auto parsed = parse_decimal_i64(*text)) return *parsed;
  return std::unexpected(parse_value_error(*text));
}

KivResult<std::uint64_t> header_value_u64(std::optional<std::string_view> value,
                                          std::uint64_t default_value) {
  const auto text = numeric_text(value);
  if (!text) return default_value;
  if (auto parsed = parse_decimal_u64(*text)) return *parsed;
  return std::unexpected(parse_value_error(*text));
}

// The outer result tells whether parsing worked, the inner optional whether there was a date. The
// text is not trimmed here.
KivResult<std::optional<UtcTime>> parse_http_date(std::string_view text) {
  if (text.empty()) return std::optional<UtcTime>();
  auto parsed = platform::time::parse_rfc2822(text);
  if (!parsed) return std::unexpected(date_error(text, parsed.error()));
  return std::optional<UtcTime>(*parsed);
}

KivResult<std::optional<UtcTime>> parse_rfc3339_date(std::string_view text) {
  if (text.empty()) return std::optional<UtcTime>();
  auto parsed = platform::time::parse_rfc3339(text);
  if (!parsed) return std::unexpected(date_error(text, parsed.error()));
  return std::optional<UtcTime>(*parsed);
}

KivResult<std::string> trans_string(std::string body) {
  // validate_utf8 yields a value only for bad input; its message, which names the position,
  // becomes the cause.
  if (auto bad = platform::text::validate_utf8(body)) {
    return std::unexpected(KivError::client_error_with_cause(
        "trans string error", KivErrorCauseKind::DefaultError, bad->message()));
  }
  return body;
}

std::string_view get_map_value(const RequestStringMap& map, std::string_view name) {
  // The map's keys are std::string, so the lookup needs a temporary one. The returned view points
  // at the stored value and lasts only as long as that entry is unchanged.
  const auto it = map.find(std::string(name));
  return it == map.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace orv_kiv_sdk::internal
