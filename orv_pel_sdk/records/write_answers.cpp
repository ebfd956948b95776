/*
 * Decodes the JSON answers to file-writing requests. A from_json passes the body and a reader to
 * pj::decode; the reader joins a RecordSpec, the shared kFileLocation and a callback for the
 * members after the first three. The callback receives a member's index in the key table, so the
 * table order, the switch and the order of values in an array-form body must stay in step.
 */
#include "orv_pel_sdk/records/write_answers.h"

#include "orv_pel_sdk/records/leading_texts.h"
#include "orv_pel_sdk/records/null_map.h"
#include "platform/json/decode.h"

namespace orv_pel_sdk {
namespace pj = platform::json;

namespace {

// One bit per key index: bit 2, value 4, is "FilePath" in both tables, so the shift must follow if
// that key moves.
constexpr std::uint64_t kFilePathRequired = 1u << 2;

// "VersionId" has to stay last, because kComplete takes the first nine keys to leave it out.
constexpr std::string_view kPutKeys[] = {"InstanceID", "SpaceID",  "FilePath",      "Size",
                                         "Etag",       "Meta",     "HashCrc64Ecma", "CreatedAt",
                                         "UpdatedAt",  "VersionId"};
constexpr pj::RecordSpec kPut{"struct PutFileOutput", kPutKeys, kFilePathRequired,
                              "struct PutFileOutput with 10 elements"};
// "UpdatedAt" is index 3 here, which read_written_file takes for the size, so that function does
// not fit this record.
constexpr std::string_view kSetMetaKeys[] = {"InstanceID", "SpaceID", "FilePath", "UpdatedAt"};
constexpr pj::RecordSpec kSetMeta{"struct SetMetaOutput", kSetMetaKeys, kFilePathRequired,
                                  "struct SetMetaOutput with 4 elements"};
// The put-file members without "VersionId".
constexpr pj::RecordSpec kComplete{"struct CompleteMultipartUploadOutput",
                                   std::span(kPutKeys).first(9), kFilePathRequired,
                                   "struct CompleteMultipartUploadOutput with 9 elements"};

// Put-file and completion share their first nine members; the first three
// are the file's location.
template <class T>
bool read_written_file(pj::Reader& r, std::size_t i, T& out) {
  switch (i) {
    case 3:
      return pj::read_i64(r, out.size);
    case 4:
      return pj::read_text(r, out.etag);
    case 5:
      return deserialize_null_as_empty_map(r, out.meta);
    case 6:
      return pj::read_u64(r, out.hash_crc64_ecma);
    case 7:
      return pj::read_i64(r, out.created_at);
    // Index 8 is meant here, but an unlisted index lands here too, so a caller must take out its
    // extra members first.
    default:
      return pj::read_i64(r, out.updated_at);
  }
}

bool read_put(pj::Reader& r, PutFileOutput& out) {
  return read_record_after_texts(
      r, kPut, out, kFileLocation<PutFileOutput>, [&](pj::Reader& r, std::size_t i) {
        // Without this test index 9 would reach the default case and be read as the integer
        // updated_at.
        return i == 9 ? pj::read_text(r, out.version_id) : read_written_file(r, i, out);
      });
}

bool read_complete(pj::Reader& r, CompleteMultipartUploadOutput& out) {
  return read_record_after_texts(
      r, kComplete, out, kFileLocation<CompleteMultipartUploadOutput>,
      [&](pj::Reader& r, std::size_t i) { return read_written_file(r, i, out); });
}

bool read_set_meta(pj::Reader& r, SetMetaOutput& out) {
  // The index is ignored because just one member follows the three texts.
  return read_record_after_texts(
      r, kSetMeta, out, kFileLocation<SetMetaOutput>,
      [&](pj::Reader& r, std::size_t) { return pj::read_i64(r, out.updated_at); });
}

}  // namespace

pj::Result<PutFileOutput> PutFileOutput::from_json(std::string_view body) {
  return pj::decode<PutFileOutput>(body, read_put);
}

pj::Result<SetMetaOutput> SetMetaOutput::from_json(std::string_view body) {
  return pj::decode<SetMetaOutput>(body, read_set_meta);
}

pj::Result<CompleteMultipartUploadOutput> CompleteMultipartUploadOutput::from_json(
    std::string_view body) {
  return pj::decode<CompleteMultipartUploadOutput>(body, read_complete);
}

}  // namespace orv_pel_sdk
