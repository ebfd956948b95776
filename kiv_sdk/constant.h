// Fixed tables of the internal SDK: operation-name sets, the bucket-name and
// CJK character rules, and the regional domains that take virtual-host URLs.
#pragma once

#include <array>
#include <string_view>

namespace kiv_sdk::constant {

inline constexpr std::array<std::string_view, 9> UPLOAD_OPERATIONS = {
    "AppendObject",    "AppendObjectFromFile", "AppendObjectFromBuffer",
    "PutObject",       "PutObjectFromFile",    "PutObjectFromBuffer",
    "UploadPart",      "UploadPartFromFile",   "UploadPartFromBuffer"};

inline constexpr std::array<std::string_view, 3> STREAM_BODY_OPERATIONS = {
    "AppendObject", "PutObject", "UploadPart"};

bool is_upload_operation(std::string_view name);
bool is_stream_body_operation(std::string_view name);

// "^[a-z0-9-]+$".
bool matches_bucket_name_pattern(std::string_view text);
// A character from U+4E00 to U+9FA5.
bool is_cjk(char32_t cp);

// Hosts ending in one of these names are addressed virtual-host style.
inline constexpr std::array<std::string_view, 4> VIRTUAL_HOST_DOMAINS = {
    "kiv-north1.dravik-inner.net", "kiv-east1.dravik-inner.net", "kiv-south1.dravik-inner.net",
    "kiv-west1.dravik-inner.net"};

}  // namespace kiv_sdk::constant
