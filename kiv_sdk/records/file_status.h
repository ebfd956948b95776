// The internal object store's get-file-status answer (not enveloped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv_sdk/records/request_info.h"
#include "platform/json/error.h"

namespace kiv_sdk {

struct GetFileStatusOutput {
  RequestInfo request_info;  // not read from JSON
  std::string key;
  std::int64_t size = 0;
  std::optional<std::string> last_modified;
  std::string crc32;
  std::string crc64;
  std::string etag;
  std::string type;

  static platform::json::Result<GetFileStatusOutput> from_json(std::string_view body);
  bool operator==(const GetFileStatusOutput&) const = default;
};

}  // namespace kiv_sdk
