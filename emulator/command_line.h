// Pieces of an emulator command line that every emulator reads the same way.
#pragma once

#include <charconv>
#include <expected>
#include <string>

namespace emulator {

// `text` as a whole decimal number of type T; false (and `out` unchanged or
// partly read) when it is empty, malformed or out of range.
template <class T>
bool whole_number(const std::string& text, T& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

// The parts of an --access-key value AK:SK[:TOKEN].
struct AccessKeyParts {
  std::string access_key;
  std::string secret_key;
  std::string security_token;  // empty without a TOKEN
};

// Splits AK:SK[:TOKEN]; an error when there is no colon or no access key.
inline std::expected<AccessKeyParts, std::string> split_access_key(const std::string& text) {
  const auto c1 = text.find(':');
  if (c1 == std::string::npos || c1 == 0)
    return std::unexpected("--access-key needs AK:SK[:TOKEN]");
  const auto c2 = text.find(':', c1 + 1);
  AccessKeyParts parts;
  parts.access_key = text.substr(0, c1);
  parts.secret_key =
      text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  if (c2 != std::string::npos) parts.security_token = text.substr(c2 + 1);
  return parts;
}

}  // namespace emulator
