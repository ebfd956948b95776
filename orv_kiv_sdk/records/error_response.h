// Readers of the public-cloud records that say how a request ended: the
// service error body and the copy result (which may hold an error too).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/constant.h"
#include "platform/json/error.h"

namespace orv_kiv_sdk {

// The member of ErrorResponse that a key names, in field order (0 "Code" to
// 8 "SignatureProvided"); 9 for any other key, whose value is skipped.
std::size_t error_response_field_from_key(std::string_view key);

// The reader entry of ErrorResponse (the body of a failed answer).
platform::json::Result<ErrorResponse> error_response_from_json(std::string_view body);

// A copy answer: the finished copy's members and a service error's members;
// an empty `etag` marks a failed copy.
struct TempCopyResult {
  std::string etag;
  std::string last_modified;  // the wire text
  std::string code;
  std::string message;
  std::string host_id;
  std::string resource;
  std::string ec;
  std::string key;

  static platform::json::Result<TempCopyResult> from_json(std::string_view body);
  bool operator==(const TempCopyResult&) const = default;
};

}  // namespace orv_kiv_sdk
