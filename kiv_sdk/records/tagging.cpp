/*
 * Reads tag sets from JSON and writes them as compact request bodies. TagSetPayload::from_json
 * decodes through read_payload, which passes the nested object to TagSet::read_json, which reads
 * its list elements with Tag::read_json. Each record's spec lists its keys and aliases, and the
 * callback gets the index of the matched field. Writing nests the same way over one Writer and
 * stops at the first failed status.
 */
#include "kiv_sdk/records/tagging.h"

#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace kiv_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kTagKeys[] = {"key", "value"};
constexpr pj::Alias kTagAliases[] = {{"Key", 0}, {"Value", 1}};
// The mask 0b11 makes both keys required, so {"key":"a"} fails on `value`; the two specs below use
// 0 and accept {}.
constexpr pj::RecordSpec kTag{"struct Tag", kTagKeys, 0b11, "struct Tag with 2 elements",
                              kTagAliases};
constexpr std::string_view kTagSetKeys[] = {"tags"};
constexpr pj::Alias kTagSetAliases[] = {{"Tags", 0}};
constexpr pj::RecordSpec kTagSet{"struct TagSet", kTagSetKeys, 0, {}, kTagSetAliases};
constexpr std::string_view kPayloadKeys[] = {"tagSet"};
constexpr pj::Alias kPayloadAliases[] = {{"TagSet", 0}};
constexpr pj::RecordSpec kPayload{"struct TagSetPayload", kPayloadKeys, 0, {}, kPayloadAliases};

bool read_payload(pj::Reader& r, TagSetPayload& out) {
  return pj::read_record(r, kPayload, [&](pj::Reader& r, std::size_t) {
    bool is_null = false;
    // A null leaves out.tag_set untouched, so a fresh payload keeps its empty set.
    if (!pj::read_null_if_next(r, is_null)) return false;
    return is_null || TagSet::read_json(r, out.tag_set);
  });
}

}  // namespace

bool Tag::read_json(pj::Reader& r, Tag& out) {
  // Aliases share the index of their main spelling: "Key" and "key" both arrive as 0.
  return pj::read_record(r, kTag, [&](pj::Reader& r, std::size_t i) {
    return pj::read_text(r, i == 0 ? out.key : out.value);
  });
}

bool TagSet::read_json(pj::Reader& r, TagSet& out) {
  return pj::read_record(r, kTagSet, [&](pj::Reader& r, std::size_t) {
    return pj::read_list_or_null(r, out.tags, Tag::read_json);
  });
}

pj::Result<TagSetPayload> TagSetPayload::from_json(std::string_view body) {
  return pj::decode<TagSetPayload>(body, read_payload);
}

pj::Status Tag::serialize(pj::Writer& w) const {
  if (auto st = w.begin_object(); !st) return st;
  if (auto st = w.key("key"); !st) return st;
  if (auto st = w.string(key); !st) return st;
  if (auto st = w.key("value"); !st) return st;
  if (auto st = w.string(value); !st) return st;
  return w.end_object();
}

pj::Status TagSet::serialize(pj::Writer& w) const {
  if (auto st = w.begin_object(); !st) return st;
  if (auto st = w.key("tags"); !st) return st;
  if (auto st = w.begin_array(); !st) return st;
  for (const Tag& tag : tags) {
    if (auto st = tag.serialize(w); !st) return st;
  }
  if (auto st = w.end_array(); !st) return st;
  return w.end_object();
}

}  // namespace kiv_sdk
