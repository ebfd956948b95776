/*
 * Decodes a list-objects answer from JSON text into nested records. Control runs from from_json
 * through the envelope reader to the page, then to each listed object and its metadata items. Each
 * record pairs a key table with a callback that gets the index of the matched key and reads the
 * value into the field for that index. Table order and case numbers must therefore change
 * together.
 */
#include "kiv_sdk/records/list_objects.h"

#include "kiv_sdk/records/envelope.h"
#include "platform/json/decode.h"

namespace kiv_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kMetaItemKeys[] = {"Key", "Value"};
constexpr pj::Alias kMetaItemAliases[] = {{"key", 0}, {"value", 1}};
// Both spellings share one index, so an item with "Key" and "key" fails as a duplicate, reported
// under the table spelling `Key`.
constexpr pj::RecordSpec kMetaItem{"struct MetaItem", kMetaItemKeys, 0, {}, kMetaItemAliases};

// The order is also the array form: ["a/2", null, "e", 3] fills key, last_modified, etag and size,
// and leaves the rest at their defaults.
constexpr std::string_view kListedObjectKeys[] = {"key",      "lastModified", "etag",
                                                  "size",     "storageClass", "hashCrc64ecma",
                                                  "userMeta", "hashCrc32c"};
constexpr pj::RecordSpec kListedObject{"struct ListedObject", kListedObjectKeys};

constexpr std::string_view kOutputKeys[] = {"isTruncated",           "startAfter",   "keyCount",
                                            "nextContinuationToken", "commonPrefix", "objects"};
constexpr pj::RecordSpec kOutput{"struct ListObjectsType2Output", kOutputKeys};

constexpr pj::RecordSpec kResponse{"struct ListObjectsType2OutputResponse", records::kEnvelopeKeys};

}  // namespace

bool MetaItem::read_json(pj::Reader& r, MetaItem& out) {
  return pj::read_record(r, kMetaItem, [&](pj::Reader& r, std::size_t i) {
    return pj::read_text(r, i == 0 ? out.key : out.value);
  });
}

bool ListedObject::read_json(pj::Reader& r, ListedObject& out) {
  return pj::read_record(r, kListedObject, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.key);
      case 1:
        return pj::read_optional_text(r, out.last_modified);
      case 2:
        return pj::read_text(r, out.etag);
      case 3:
        return pj::read_i64(r, out.size);
      case 4:
        return pj::read_optional_text(r, out.storage_class);
      case 5:
        return pj::read_text(r, out.hash_crc64ecma);
      case 6:
        // Only user_meta is filled here; meta stays empty after decoding.
        return pj::read_optional_list(r, out.user_meta, MetaItem::read_json);
      default:
        return pj::read_optional_text(r, out.hash_crc32c);
    }
  });
}

bool ListObjectsType2Output::read_json(pj::Reader& r, ListObjectsType2Output& out) {
  return pj::read_record(r, kOutput, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_bool(r, out.is_truncated);
      case 1:
        return pj::read_text(r, out.start_after);
      case 2:
        return pj::read_isize(r, out.key_count);
      case 3:
        return pj::read_text(r, out.next_continuation_token);
      case 4:
        // Null leaves the optional empty while [] gives an empty vector, so the two stay
        // distinguishable; objects below folds both into an empty vector.
        return pj::read_optional(r, out.common_prefix, pj::read_text_list);
      default:
        return pj::read_list_or_null(r, out.objects, ListedObject::read_json);
    }
  });
}

bool ListObjectsType2OutputResponse::read_json(pj::Reader& r, ListObjectsType2OutputResponse& out) {
  return records::read_envelope(r, kResponse, out.success, out.payload,
                                ListObjectsType2Output::read_json);
}

pj::Result<ListObjectsType2OutputResponse> ListObjectsType2OutputResponse::from_json(
    std::string_view body) {
  return pj::decode<ListObjectsType2OutputResponse>(body, read_json);
}

}  // namespace kiv_sdk
