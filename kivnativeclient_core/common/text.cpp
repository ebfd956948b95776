/*
 * Looks up header values and cuts up object keys, returning owned strings that do not depend on
 * the arguments' lifetime.
 */
#include "kivnativeclient_core/common/text.h"

namespace kivnativeclient_core::common {

std::string header_value_or_empty(const std::map<std::string, std::string>& map,
                                  std::string_view key) {
  const auto it = map.find(std::string(key));
  return it == map.end() ? std::string() : it->second;
}

std::string strip_prefix(std::string_view prefix, std::string_view key) {
  if (!prefix.empty() && key.starts_with(prefix)) key.remove_prefix(prefix.size());
  return std::string(key);
}

std::string base_name(std::string_view key) {
  const auto slash = key.rfind('/');
  // For "a/b/" the slash is at 3 and substr(4) starts exactly at the end, which is allowed and
  // gives "".
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

}  // namespace kivnativeclient_core::common
