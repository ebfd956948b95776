/*
 * Decodes a list-object-versions answer, from the envelope down to the page, its version entries,
 * its delete markers and their owners. As in the list-objects decoder, a key table gives each key
 * an index and the callback's switch stores the value for that index. The tables and switches must
 * stay in step, since a shifted index would put a value in the wrong field or read it as the wrong
 * type. MetaItem is reused from the list-objects records.
 */
#include "kiv_sdk/records/list_versions.h"

#include "kiv_sdk/records/envelope.h"
#include "platform/json/decode.h"

namespace kiv_sdk {
namespace pj = platform::json;

namespace {

// Matching is case-sensitive: "id" is skipped as unknown and leaves the owner's id empty.
constexpr std::string_view kOwnerKeys[] = {"ID"};
constexpr pj::RecordSpec kOwner{"struct Owner", kOwnerKeys};

// The order differs from a plain listed object: here position 3 is isLatest and size comes at 4,
// so ["k2", "t2", "e2", true, 6] gives size 6. There is no "hashCrc32c" key, so such a value is
// skipped.
constexpr std::string_view kVersionKeys[] = {
    "key",          "lastModified", "etag",         "isLatest",      "size",
    "storageClass", "versionId",    "deleteMarker", "hashCrc64ecma", "userMeta"};
constexpr pj::RecordSpec kVersion{"struct ListedObjectVersion", kVersionKeys};

constexpr std::string_view kMarkerKeys[] = {"key", "lastModified", "isLatest", "versionId",
                                            "owner"};
constexpr pj::RecordSpec kMarker{"struct ListedDeleteMarker", kMarkerKeys};

// The last entry, deleteMarkers, has index 13 and is handled by the default branch. A key appended
// here without its own case would fall into that branch too.
constexpr std::string_view kOutputKeys[] = {
    "startAfter",      "startAfterVersionId", "commonPrefix",        "objects",
    "delimiter",       "encodingType",        "isTruncated",         "keyMarker",
    "maxKeys",         "nextKeyMarker",       "nextVersionIdMarker", "prefix",
    "versionIdMarker", "deleteMarkers"};
constexpr pj::RecordSpec kOutput{"struct ListObjectVersionsOutput", kOutputKeys};

constexpr pj::RecordSpec kResponse{"struct ListObjectVersionsOutputResponse",
                                   records::kEnvelopeKeys};

}  // namespace

bool Owner::read_json(pj::Reader& r, Owner& out) {
  // With a single key the index can only be 0, so it is ignored.
  return pj::read_record(r, kOwner,
                         [&](pj::Reader& r, std::size_t) { return pj::read_text(r, out.id); });
}

bool ListedObjectVersion::read_json(pj::Reader& r, ListedObjectVersion& out) {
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
        return pj::read_optional_text(r, out.storage_class);
      case 6:
        return pj::read_text(r, out.version_id);
      case 7:
        // Keeps a missing or null flag apart from an explicit false.
        return pj::read_optional_bool(r, out.delete_marker);
      case 8:
        return pj::read_text(r, out.hash_crc64ecma);
      default:
        return pj::read_optional_list(r, out.user_meta, MetaItem::read_json);
    }
  });
}

bool ListedDeleteMarker::read_json(pj::Reader& r, ListedDeleteMarker& out) {
  return pj::read_record(r, kMarker, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.key);
      case 1:
        return pj::read_optional_text(r, out.last_modified);
      case 2:
        return pj::read_bool(r, out.is_latest);
      case 3:
        return pj::read_text(r, out.version_id);
      default:
        // The nested record is read directly, not as an optional, so a null owner is an error,
        // while an absent one leaves a default Owner.
        return Owner::read_json(r, out.owner);
    }
  });
}

bool ListObjectVersionsOutput::read_json(pj::Reader& r, ListObjectVersionsOutput& out) {
  return pj::read_record(r, kOutput, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.start_after);
      case 1:
        return pj::read_text(r, out.start_after_version_id);
      case 2:
        // Null becomes an empty vector here, so null and [] cannot be told apart afterwards,
        // unlike commonPrefix in the list-objects page.
        return pj::read_list_or_null(r, out.common_prefix, pj::read_text);
      case 3:
        return pj::read_list_or_null(r, out.objects, ListedObjectVersion::read_json);
      case 4:
        return pj::read_text(r, out.delimiter);
      case 5:
        return pj::read_text(r, out.encoding_type);
      case 6:
        return pj::read_bool(r, out.is_truncated);
      case 7:
        return pj::read_text(r, out.key_marker);
      case 8:
        // A 32-bit read: 2147483648 is rejected as out of range, while -1 is accepted.
        return pj::read_i32(r, out.max_keys);
      case 9:
        return pj::read_text(r, out.next_key_marker);
      case 10:
        return pj::read_text(r, out.next_version_id_marker);
      case 11:
        return pj::read_text(r, out.prefix);
      case 12:
        return pj::read_text(r, out.version_id_marker);
      default:
        // Unlike the two lists above, this one refuses null with "expected a sequence"; leaving
        // the key out is fine and gives an empty vector.
        return pj::read_list(r, out.delete_markers, ListedDeleteMarker::read_json);
    }
  });
}

bool ListObjectVersionsOutputResponse::read_json(pj::Reader& r,
                                                 ListObjectVersionsOutputResponse& out) {
  return records::read_envelope(r, kResponse, out.success, out.payload,
                                ListObjectVersionsOutput::read_json);
}

pj::Result<ListObjectVersionsOutputResponse> ListObjectVersionsOutputResponse::from_json(
    std::string_view body) {
  // The unqualified read_json is this class's own static reader, so decoding starts at the
  // envelope.
  return pj::decode<ListObjectVersionsOutputResponse>(body, read_json);
}

}  // namespace kiv_sdk
