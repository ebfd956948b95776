// The checks of a part upload from a local file: blank names, the part-number
// range, the length, and that the path is a regular file of exactly that length.
#pragma once

#include <cstdint>
#include <string_view>

#include "kivnativeclient_jni/kiv_client/java_arguments.h"

namespace kivnativeclient_jni::kiv_client {

inline constexpr std::int64_t kMaxPartNumber = 10000;

// Empty or only white space fails with "{name} must not be blank".
ArgResult<void> check_not_blank(std::string_view text, std::string_view name);

// In order: the path blank, the part number outside 1..10000, a negative length,
// the path's own metadata unreadable (a symbolic link is not followed), not a
// regular file, a length other than the file's size.
ArgResult<void> check_part_file(std::string_view file_path, std::int64_t part_number,
                                std::int64_t length);

}  // namespace kivnativeclient_jni::kiv_client
