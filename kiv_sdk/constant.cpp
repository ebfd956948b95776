/*
 * Answers yes or no questions about names and characters, by exact, case-sensitive search in the
 * header's small tables or by inclusive character ranges.
 */
#include "kiv_sdk/constant.h"

#include <algorithm>

namespace kiv_sdk::constant {

bool is_upload_operation(std::string_view name) {
  return std::ranges::find(UPLOAD_OPERATIONS, name) != UPLOAD_OPERATIONS.end();
}

bool is_stream_body_operation(std::string_view name) {
  return std::ranges::find(STREAM_BODY_OPERATIONS, name) != STREAM_BODY_OPERATIONS.end();
}

bool matches_bucket_name_pattern(std::string_view text) {
  // all_of holds for an empty range, so empty text has to be refused separately.
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_cjk(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FA5; }

}  // namespace kiv_sdk::constant
