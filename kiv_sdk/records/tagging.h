// The internal object store's tag records: the get-object-tags answer and the
// tag set, read with both key spellings and written as the compact request
// body {"tags":[{"key":..,"value":..}]}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.h"

namespace platform::json {
class Reader;
class Writer;
}  // namespace platform::json

namespace kiv_sdk {

struct Tag {
  std::string key;    // required; "key" or "Key"
  std::string value;  // required; "value" or "Value"

  static bool read_json(platform::json::Reader& r, Tag& out);
  platform::json::Status serialize(platform::json::Writer& w) const;
  bool operator==(const Tag&) const = default;
};

struct TagSet {
  std::vector<Tag> tags;  // "tags" or "Tags"; null reads as empty

  static bool read_json(platform::json::Reader& r, TagSet& out);
  platform::json::Status serialize(platform::json::Writer& w) const;
  bool operator==(const TagSet&) const = default;
};

struct TagSetPayload {
  TagSet tag_set;  // "tagSet" or "TagSet"; null reads as an empty set

  static platform::json::Result<TagSetPayload> from_json(std::string_view body);
  bool operator==(const TagSetPayload&) const = default;
};

}  // namespace kiv_sdk
