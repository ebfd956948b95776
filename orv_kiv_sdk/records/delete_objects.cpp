/*
 * Decodes a batch delete answer into two lists, the removed keys and the failures. The entry point
 * runs read_output, which sends the first key's list to read_deleted and the second's to
 * read_error. Both lists live in one output, and an absent one stays empty. Members are chosen by
 * their index in the key tables, so a table and its reader must change together.
 */
#include "orv_kiv_sdk/records/delete_objects.h"

#include "platform/json/decode.h"

namespace orv_kiv_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kDeletedKeys[] = {"Key", "VersionId", "DeleteMarker",
                                             "DeleteMarkerVersionId"};
constexpr pj::RecordSpec kDeleted{"struct Deleted", kDeletedKeys};
constexpr std::string_view kErrorKeys[] = {"Key", "VersionId", "Code", "Message"};
constexpr pj::RecordSpec kError{"struct DeleteError", kErrorKeys};
constexpr std::string_view kOutputKeys[] = {"Deleted", "Error"};
constexpr pj::RecordSpec kOutput{"struct DeleteMultiObjectsOutput", kOutputKeys};

bool read_deleted(pj::Reader& r, Deleted& out) {
  return pj::read_record(r, kDeleted, [&](pj::Reader& r, std::size_t i) {
    // A switch is used because DeleteMarker is a boolean among texts, so a single table of string
    // pointers would not fit.
    switch (i) {
      case 0:
        return pj::read_text(r, out.key);
      case 1:
        return pj::read_text(r, out.version_id);
      case 2:
        return pj::read_bool(r, out.delete_marker);
      default:
        return pj::read_text(r, out.delete_marker_version_id);
    }
  });
}

bool read_error(pj::Reader& r, DeleteError& out) {
  return pj::read_record(r, kError, [&](pj::Reader& r, std::size_t i) {
    // Same order as kErrorKeys: with Code at index 2, its text goes to out.code.
    std::string* fields[] = {&out.key, &out.version_id, &out.code, &out.message};
    return pj::read_text(r, *fields[i]);
  });
}

bool read_output(pj::Reader& r, DeleteMultiObjectsOutput& out) {
  return pj::read_record(r, kOutput, [&](pj::Reader& r, std::size_t i) {
    return i == 0 ? pj::read_list(r, out.deleted, read_deleted)
                  : pj::read_list(r, out.error, read_error);
  });
}

}  // namespace

pj::Result<DeleteMultiObjectsOutput> DeleteMultiObjectsOutput::from_json(std::string_view body) {
  return pj::decode<DeleteMultiObjectsOutput>(body, read_output);
}

}  // namespace orv_kiv_sdk
