// Small text helpers of the backend adapters and the folder operations.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kivnativeclient_core::common {

// A copy of the value stored under exactly `key` (case-sensitive), or "".
std::string header_value_or_empty(const std::map<std::string, std::string>& map,
                                  std::string_view key);

// `key` without `prefix` when the prefix is not empty and begins the key; else
// the key unchanged.
std::string strip_prefix(std::string_view prefix, std::string_view key);

// The part of `key` after its last "/", or the whole key without one.
std::string base_name(std::string_view key);

}  // namespace kivnativeclient_core::common
