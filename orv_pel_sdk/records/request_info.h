// The request information of the file-space answer records: filled by the
// calling operation from the response, never from JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orv_pel_sdk {

struct RequestInfo {
  std::string request_id;
  std::map<std::string, std::string> headers;
  std::uint16_t status_code = 0;

  bool operator==(const RequestInfo&) const = default;
};

}  // namespace orv_pel_sdk
