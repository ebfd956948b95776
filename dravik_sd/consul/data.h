// One service instance of the consul-style lookup answer, and the reader of
// the whole answer (a JSON array of instances).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.h"

namespace dravik_sd::consul {

struct Data {
  std::string host;                         // "Host", required
  std::uint16_t port = 0;                   // "Port", required
  std::map<std::string, std::string> tags;  // "Tags", required

  static platform::json::Result<std::vector<Data>> from_json_list(std::string_view body);
  bool operator==(const Data&) const = default;
};

}  // namespace dravik_sd::consul
