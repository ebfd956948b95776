/*
 * Decodes a version listing page, whose object versions and delete markers arrive in two separate
 * arrays. from_json runs read_output, which fills the page fields and sends the elements of each
 * array to their own reader, read_version or read_marker. Both rely on the object listing's owner
 * reader, and common prefixes are read exactly as they are there. The switches work on positions
 * in the key tables, so a table and its switch must stay in step.
 */
#include "orv_kiv_sdk/records/list_versions.h"

#include "platform/json/decode.h"

namespace orv_kiv_sdk {
namespace pj = platform::json;

namespace {

// IsLatest stands at index 3, after ETag, so the array form ["k", "t", "e", true, 42] sets
// is_latest from the fourth element and size from the fifth.
constexpr std::string_view kVersionKeys[] = {
    "Key",          "LastModified", "ETag",          "IsLatest", "Size", "Owner",
    "StorageClass", "VersionId",    "HashCrc64ecma", "UserMeta", "Type"};
constexpr pj::RecordSpec kVersion{"struct ListedObjectVersion", kVersionKeys};
// Markers have no ETag, which moves IsLatest up to index 2: ["d", null, true] sets it from the
// third element. Indexes from the version table do not carry over.
constexpr std::string_view kMarkerKeys[] = {"Key", "LastModified", "IsLatest", "Owner",
                                            "VersionId"};
constexpr pj::RecordSpec kMarker{"struct ListedDeleteMarker", kMarkerKeys};
// Thirteen keys, indexes 0 to 12; the array form accepts no fourteenth element.
constexpr std::string_view kOutputKeys[] = {
    "Name",           "Prefix",      "KeyMarker",    "VersionIdMarker", "MaxKeys",
    "Delimiter",      "IsTruncated", "EncodingType", "NextKeyMarker",   "NextVersionIdMarker",
    "CommonPrefixes", "Versions",    "DeleteMarkers"};
constexpr pj::RecordSpec kOutput{"struct ListObjectVersionsOutput", kOutputKeys};

bool read_version(pj::Reader& r, ListedObjectVersion& out) {
  return pj::read_record(r, kVersion, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.key);
      case 1:
        return pj::read_optional_text(r, out.last_modified);
      case 2:
        return pj::read_text(r, out.etag);
      case 3:
        return pj::read_bool(r, out.is_latest);
      case 4:
        return pj::read_i64(r, out.size);
      case 5:
        return Owner::read_json(r, out.owner);
      case 6:
        return read_optional_storage_class(r, out.storage_class);
      case 7:
        return pj::read_text(r, out.version_id);
      case 8:
        return pj::read_text(r, out.hash_crc64ecma);
      case 9:
        // A null UserMeta leaves the field unset, whereas an empty array is a list that is
        // present.
        return pj::read_optional_list(r, out.user_meta, MetaItem::read_json);
      default:
        return pj::read_text(r, out.type);
    }
  });
}

bool read_marker(pj::Reader& r, ListedDeleteMarker& out) {
  return pj::read_record(r, kMarker, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.key);
      case 1:
        return pj::read_optional_text(r, out.last_modified);
      case 2:
        return pj::read_bool(r, out.is_latest);
      case 3:
        return Owner::read_json(r, out.owner);
      default:
        return pj::read_text(r, out.version_id);
    }
  });
}

bool read_output(pj::Reader& r, ListObjectVersionsOutput& out) {
  return pj::read_record(r, kOutput, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.name);
      case 1:
        return pj::read_text(r, out.prefix);
      case 2:
        return pj::read_text(r, out.key_marker);
      case 3:
        return pj::read_text(r, out.version_id_marker);
      case 4:
        // Uses a different integer reader from an object's size, which shows in the error text:
        // isize here, i64 there.
        return pj::read_isize(r, out.max_keys);
      case 5:
        return pj::read_text(r, out.delimiter);
      case 6:
        return pj::read_bool(r, out.is_truncated);
      case 7:
        return pj::read_text(r, out.encoding_type);
      case 8:
        return pj::read_text(r, out.next_key_marker);
      case 9:
        return pj::read_text(r, out.next_version_id_marker);
      case 10:
        return pj::read_page_list(r, out.common_prefixes, ListedCommonPrefix::read_json);
      case 11:
        return pj::read_page_list(r, out.versions, read_version);
      default:
        // Reached for index 12, DeleteMarkers. A key appended to the table without a case would
        // also land here.
        return pj::read_page_list(r, out.delete_markers, read_marker);
    }
  });
}

}  // namespace

pj::Result<ListObjectVersionsOutput> ListObjectVersionsOutput::from_json(std::string_view body) {
  return pj::decode<ListObjectVersionsOutput>(body, read_output);
}

}  // namespace orv_kiv_sdk
