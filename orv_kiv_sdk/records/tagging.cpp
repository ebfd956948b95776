/*
 * Decodes a tagging answer, strict about the outer record and lenient about the tag set inside it.
 * from_json runs read_output, which accepts the keyed or the array form and passes the TagSet
 * value to deserialize_tag_set; that reads the value into a generic tree before picking out tags.
 */
#include "orv_kiv_sdk/records/tagging.h"

#include "platform/json/decode.h"
#include "platform/json/value.h"

namespace orv_kiv_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kKeys[] = {"TagSet"};
constexpr pj::RecordSpec kOutput{"struct GetObjectTaggingOutput", kKeys, 1,
                                 "struct GetObjectTaggingOutput with 1 element"};

bool read_output(pj::Reader& r, GetObjectTaggingOutput& out) {
  // In the keyed form a missing "TagSet" is an empty list; the array form
  // requires its one element.
  bool array_form = false;
  if (!pj::begin_record(r, kOutput, array_form)) return false;
  if (array_form) {
    bool first = true;
    bool present = false;
    if (!pj::next_record_element(r, kOutput, 0, first, present)) return false;
    if (!deserialize_tag_set(r, out.tag_set) || !r.end_fixed_array()) return false;
    // Pairs with begin_record; the keyed path makes the same call after its loop.
    r.leave();
    return true;
  }
  pj::RecordCursor cur;
  while (true) {
    int index = -1;
    if (!pj::next_record_member(r, kOutput, cur, index)) return false;
    // A negative index after a successful call means the object has ended, not an error.
    if (index < 0) break;
    if (!deserialize_tag_set(r, out.tag_set)) return false;
  }
  r.leave();
  return true;
}

}  // namespace

bool deserialize_tag_set(pj::Reader& r, std::vector<Tag>& out) {
  bool is_null = false;
  if (!pj::read_null_if_next(r, is_null)) return false;
  if (is_null) return true;
  pj::Value value;
  // Consumes the whole value even if no tag is taken from it, so the reader stands after TagSet. A
  // failed read is still an error.
  if (!pj::read_value(r, value)) return false;
  const pj::Value* tags = value.find("Tags");
  const pj::Array* items = tags != nullptr ? tags->as_array() : nullptr;
  if (items == nullptr) return true;
  // Tags are appended; out is not cleared first.
  out.reserve(items->size());
  for (const pj::Value& item : *items) {
    const pj::Value* key = item.find("Key");
    const pj::Value* val = item.find("Value");
    const std::string* key_text = key != nullptr ? key->as_string() : nullptr;
    const std::string* val_text = val != nullptr ? val->as_string() : nullptr;
    if (key_text != nullptr && val_text != nullptr) out.push_back(Tag{*key_text, *val_text});
  }
  return true;
}

pj::Result<GetObjectTaggingOutput> GetObjectTaggingOutput::from_json(std::string_view body) {
  return pj::decode<GetObjectTaggingOutput>(body, read_output);
}

}  // namespace orv_kiv_sdk
