/*
 * Decodes a public-cloud object listing page from its JSON body, and supplies the readers for
 * owners, metadata items, storage classes and common prefixes that the other listings reuse. A
 * record is described by a key table and a callback: read_record reports the index of the table
 * entry it has met, and the callback reads that value into the matching field. from_json starts at
 * read_output, which descends through the nested readers. A reader returns false on failure, and
 * that false travels up through the callers to decode.
 */
#include "orv_kiv_sdk/records/list_objects.h"

#include "platform/json/decode.h"

namespace orv_kiv_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kOwnerKeys[] = {"ID"};
constexpr pj::RecordSpec kOwner{"struct Owner", kOwnerKeys};
constexpr std::string_view kMetaItemKeys[] = {"Key", "Value"};
constexpr pj::RecordSpec kMetaItem{"struct MetaItem", kMetaItemKeys};
// The position of a key here is the index that ListedObject::read_json switches on, and also its
// place in the array form: ["k", null, "e", 42] fills key, last_modified, etag and size. Reorder
// the table and the switch together.
constexpr std::string_view kObjectKeys[] = {"Key",   "LastModified", "ETag",          "Size",
                                            "Owner", "StorageClass", "HashCrc64ecma", "UserMeta",
                                            "Type",  "HashCrc32c",   "IsDir"};
constexpr pj::RecordSpec kObject{"struct ListedObject", kObjectKeys};
constexpr std::string_view kPrefixKeys[] = {"Prefix", "LastModified", "Content"};
constexpr pj::RecordSpec kPrefix{"struct ListedCommonPrefix", kPrefixKeys};
constexpr std::string_view kOutputKeys[] = {
    "Name",           "Prefix",      "StartAfter",   "ContinuationToken", "MaxKeys",
    "Delimiter",      "IsTruncated", "EncodingType", "KeyCount",          "NextContinuationToken",
    "CommonPrefixes", "Contents"};
constexpr pj::RecordSpec kOutput{"struct ListObjectsType2Output", kOutputKeys};

// Twelve keys give indexes 0 to 11, and default takes the last; a key appended to the table
// without its own case would be read as contents.
bool read_output(pj::Reader& r, ListObjectsType2Output& out) {
  return pj::read_record(r, kOutput, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.name);
      case 1:
        return pj::read_text(r, out.prefix);
      case 2:
        return pj::read_text(r, out.start_after);
      case 3:
        return pj::read_text(r, out.continuation_token);
      case 4:
        return pj::read_isize(r, out.max_keys);
      case 5:
        return pj::read_text(r, out.delimiter);
      case 6:
        return pj::read_bool(r, out.is_truncated);
      case 7:
        return pj::read_text(r, out.encoding_type);
      case 8:
        return pj::read_isize(r, out.key_count);
      case 9:
        return pj::read_text(r, out.next_continuation_token);
      case 10:
        // A page list must be an array: null is refused, though a missing member leaves the vector
        // empty.
        return pj::read_page_list(r, out.common_prefixes, ListedCommonPrefix::read_json);
      default:
        return pj::read_page_list(r, out.contents, ListedObject::read_json);
    }
  });
}

}  // namespace

bool read_storage_class(pj::Reader& r, StorageClass& out) {
  std::size_t index = 0;
  if (!pj::read_enum(r, storage_class_texts(), index)) return false;
  // The cast relies on storage_class_texts() listing the texts in the order of the enumerator
  // values. When the read fails, out keeps its old value.
  out = static_cast<StorageClass>(index);
  return true;
}

bool read_optional_storage_class(pj::Reader& r, std::optional<StorageClass>& out) {
  return pj::read_optional(r, out, read_storage_class);
}

bool Owner::read_json(pj::Reader& r, Owner& out) {
  // The table has one key, so the index carries no information.
  return pj::read_record(r, kOwner,
                         [&](pj::Reader& r, std::size_t) { return pj::read_text(r, out.id); });
}

bool MetaItem::read_json(pj::Reader& r, MetaItem& out) {
  return pj::read_record(r, kMetaItem, [&](pj::Reader& r, std::size_t i) {
    return pj::read_text(r, i == 0 ? out.key : out.value);
  });
}

bool ListedObject::read_json(pj::Reader& r, ListedObject& out) {
  return pj::read_record(r, kObject, [&](pj::Reader& r, std::size_t i) {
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
        // The owner is not optional: null is an error, while an absent member keeps the default
        // empty id.
        return Owner::read_json(r, out.owner);
      case 5:
        return read_optional_storage_class(r, out.storage_class);
      case 6:
        return pj::read_text(r, out.hash_crc64ecma);
      case 7:
        // Unlike the page lists, null is accepted here and leaves user_meta unset.
        return pj::read_optional_list(r, out.user_meta, MetaItem::read_json);
      case 8:
        return pj::read_text(r, out.type);
      case 9:
        return pj::read_optional_text(r, out.hash_crc32c);
      default:
        return pj::read_optional_bool(r, out.is_dir);
    }
  });
}

bool ListedCommonPrefix::read_json(pj::Reader& r, ListedCommonPrefix& out) {
  return pj::read_record(r, kPrefix, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.prefix);
      case 1:
        return pj::read_optional_text(r, out.last_modified);
      default:
        return pj::read_optional(r, out.content, ListedObject::read_json);
    }
  });
}

pj::Result<ListObjectsType2Output> ListObjectsType2Output::from_json(std::string_view body) {
  return pj::decode<ListObjectsType2Output>(body, read_output);
}

}  // namespace orv_kiv_sdk
