// The reader of the file-space "Meta" maps: a map of text to text in which a
// JSON null reads as an empty map.
#pragma once

#include <map>
#include <string>

namespace platform::json {
class Reader;
}

namespace orv_pel_sdk {

// Replaces `out` with the map read at the cursor (empty for null).
bool deserialize_null_as_empty_map(platform::json::Reader& r,
                                   std::map<std::string, std::string>& out);

}  // namespace orv_pel_sdk
