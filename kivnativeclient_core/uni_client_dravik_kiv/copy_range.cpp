#include "kivnativeclient_core/uni_client_dravik_kiv/copy_range.h"

#include <charconv>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace kivnativeclient_core::uni_client_dravik_kiv {

namespace {

// An optional "+", then ASCII digits only; the error is the standard text of
// the number parse that failed.
KivResult<std::uint64_t> offset_of(std::string_view piece, std::string_view name) {
  auto failed = [&](std::string_view why) {
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("parse {} with input {} failed, {}", name, piece, why)));
  };
  std::string_view digits = piece;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (piece.empty()) return failed("cannot parse integer from empty string");
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return failed("invalid digit found in string");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return failed("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size())
    return failed("invalid digit found in string");
  return value;
}

}  // namespace

KivResult<CopyRange> parse_copy_range(std::string_view range) {
  std::string_view text = range;
  if (text.starts_with("bytes=")) text.remove_prefix(6);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos)
    return orv_kiv_sdk::fail(
        "upload_part_copy::copy_source_range must be in format bytes=start-end");
  auto start = offset_of(text.substr(0, dash), "start_offset");
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = offset_of(text.substr(dash + 1), "end_offset");
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end < *start)
    return orv_kiv_sdk::fail("upload_part_copy::end_offset must be greater than start_offset");
  // The inclusive end makes the length one more than the distance, which wraps
  // to 0 for the whole 64-bit range; a copy of that size cannot be asked for.
  if (*end - *start == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(KivError::client_error_from_string(fmt::format(
        "upload_part_copy::copy_source_range {} is too large, its length exceeds {} bytes", range,
        std::numeric_limits<std::uint64_t>::max())));
  return CopyRange{.start = *start, .length = *end - *start + 1};
}

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
