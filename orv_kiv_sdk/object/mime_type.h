// The extension-to-MIME-type table from which an upload without a content type
// gets one derived from its key.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "orv_kiv_sdk/object/static_text_map.h"

namespace orv_kiv_sdk::object {

// 538 (extension, MIME type) pairs in extension order; keys are unique.
extern const std::array<TextPair, 538> MIME_TYPE_TABLE;

// The lookup map over MIME_TYPE_TABLE, built by build_mime_type_map on first use.
extern const StaticTextMap MIME_TYPES;

TextMap build_mime_type_map(std::span<const TextPair> table);

// Exact match: the caller lower-cases the extension first.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);

}  // namespace orv_kiv_sdk::object
