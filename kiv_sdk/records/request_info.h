// The request information that the internal object store's answer records
// carry: filled by the calling operation from the response, never from JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kiv_sdk {

struct RequestInfo {
  std::string request_id;
  std::map<std::string, std::string> header;
  std::int64_t status_code = 0;

  bool operator==(const RequestInfo&) const = default;
};

}  // namespace kiv_sdk
