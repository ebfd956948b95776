// Conversion between UTF-8 text and the JVM's modified UTF-8 (NUL as two bytes,
// characters beyond the basic plane as two encoded surrogates). Invalid input
// becomes U+FFFD, so the result is always valid for the other side.
#pragma once

#include <string>
#include <string_view>

namespace kivnativeclient_jni::kiv_client {

std::string modified_utf8_to_utf8(std::string_view modified);
std::string utf8_to_modified_utf8(std::string_view utf8);

}  // namespace kivnativeclient_jni::kiv_client
