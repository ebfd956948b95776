/*
 * Reads a text map that may be null; clearing the target first means null leaves no old entries
 * behind.
 */
#include "orv_pel_sdk/records/null_map.h"

#include "platform/json/decode.h"

namespace orv_pel_sdk {

bool deserialize_null_as_empty_map(platform::json::Reader& r,
                                   std::map<std::string, std::string>& out) {
  out.clear();
  bool is_null = false;
  if (!platform::json::read_null_if_next(r, is_null)) return false;
  return is_null || platform::json::read_text_map(r, out);
}

}  // namespace orv_pel_sdk
