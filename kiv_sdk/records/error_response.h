// The internal object store's error answer: {"Success": i32, "error": {...}}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/error.h"

namespace platform::json {
// A declaration is enough for the reference parameters below and spares includers the decoder
// header.
class Reader;
}

namespace kiv_sdk {

struct V1Error {
  std::int64_t code = 0;
  std::string message;
  std::string ec;
  std::string request_id;

  // Reads from a reader already in use, so that the enclosing response can nest this record.
  static bool read_json(platform::json::Reader& r, V1Error& out);
  bool operator==(const V1Error&) const = default;
};

struct V1ErrorResponse {
  // Keeps 0 when the key is missing, so 0 does not prove it was sent.
  std::int32_t success = 0;  // "Success"
  V1Error error;

  static platform::json::Result<V1ErrorResponse> from_json(std::string_view body);
  static bool read_json(platform::json::Reader& r, V1ErrorResponse& out);
  bool operator==(const V1ErrorResponse&) const = default;
};

}  // namespace kiv_sdk
