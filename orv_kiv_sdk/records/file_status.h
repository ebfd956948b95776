// The public-cloud GetFileStatus answer: the status of one path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/request_info.h"
#include "platform/json/error.h"
#include "platform/time/utc_time.h"

namespace orv_kiv_sdk {

struct GetFileStatusOutput {
  RequestInfo request_info;  // not read from JSON
  std::string key;
  std::int64_t size = 0;
  std::optional<std::string> last_modified;
  std::string crc32;  // the service's texts, not parsed
  std::string crc64;
  std::string etag;
  std::string type;
  // Not read from JSON: `last_modified` read as a date by the operation.
  std::optional<platform::time::UtcTime> last_modified_time;

  static platform::json::Result<GetFileStatusOutput> from_json(std::string_view body);
  bool operator==(const GetFileStatusOutput&) const = default;
};

}  // namespace orv_kiv_sdk
