/*
 * Converts option enums to and from their text or number and supplies the default set of retryable
 * error codes.
 */
#include "kivnativeclient_core/options.h"

#include <array>

namespace kivnativeclient_core {
namespace {

// The position is the enum's numeric value, used in both directions, so this order must follow
// MetadataDirective.
constexpr std::array<std::string_view, 3> kDirectiveTexts = {"COPY", "REPLACE", "REPLACE_NEW"};

}  // namespace

std::string_view to_text(MetadataDirective directive) {
  // at() throws std::out_of_range for a value outside the table.
  return kDirectiveTexts.at(static_cast<std::size_t>(directive));
}

std::optional<MetadataDirective> metadata_directive_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kDirectiveTexts.size(); ++i) {
    if (kDirectiveTexts[i] == text) return static_cast<MetadataDirective>(i);
  }
  return std::nullopt;
}

KivResult<CheckExistsMode> check_exists_mode_from_number(std::int64_t number) {
  // Checked before the cast, because narrowing to eight bits would turn 256 into 0, a valid mode.
  if (number < 0 || number > 2) {
    return orv_kiv_sdk::fail("checkExistsMode must be 0 (None), 1 (Forbid), or 2 (Skip)");
  }
  return static_cast<CheckExistsMode>(number);
}

std::set<std::string> DeleteOptions::default_retryable_codes() {
  return {"ExceedAccountQPSLimit",
          "ExceedAccountRateLimit",
          "ExceedBucketQPSLimit",
          "ExceedBucketRateLimit",
          "InternalError",
          "ServiceUnavailable",
          "SlowDown",
          "TooManyRequests"};
}

}  // namespace kivnativeclient_core
