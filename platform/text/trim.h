// Trimming of text ends: Unicode white space (the White_Space property), a
// caller's set of ASCII bytes, or trailing slashes.
#pragma once

#include <string_view>

namespace platform::text {

bool is_unicode_whitespace(char32_t cp);

// Strips white-space characters from both ends of UTF-8 text; bytes that are
// not valid UTF-8 are never white space.
std::string_view trim_whitespace(std::string_view text);

// Strips any of the bytes in `chars` from both ends (for example " \t").
std::string_view trim_chars(std::string_view text, std::string_view chars);

// Strips every '/' from the end (of an endpoint, so that "http://h:1/" and a
// path appended to it make one slash, not two, or of a path before its last
// name is taken).
std::string_view trim_trailing_slashes(std::string_view text);

}  // namespace platform::text
