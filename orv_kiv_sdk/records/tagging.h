// The public-cloud GetObjectTagging answer and its open-ended tag-set reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/constant.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/json/error.h"

namespace platform::json {
class Reader;
}

namespace orv_kiv_sdk {

// Reads the value of "TagSet" whole and collects the tags of its "Tags" array;
// null or any other shape gives no tags. Elements of "Tags" that are not an
// object with text "Key" and "Value" are left out.
bool deserialize_tag_set(platform::json::Reader& r, std::vector<Tag>& out);

struct GetObjectTaggingOutput {
  RequestInfo request_info;  // not read from JSON
  std::string version_id;    // not read from JSON: "x-kiv-version-id"
  std::vector<Tag> tag_set;

  static platform::json::Result<GetObjectTaggingOutput> from_json(std::string_view body);
  bool operator==(const GetObjectTaggingOutput&) const = default;
};

}  // namespace orv_kiv_sdk
