/*
 * Decodes the small file and folder answers from JSON, given either as an object with named
 * members or as an array in key order. Each record has a RecordSpec with its name, its keys and,
 * for some, a mask of required members. The from_json methods pair that spec with pointers to the
 * text members, and where numbers or further texts follow, with a callback that reads them by
 * index. Key order, member pointers and callback indexes must therefore agree.
 */
#include "orv_pel_sdk/records/file_answers.h"

#include "orv_pel_sdk/records/leading_texts.h"
#include "platform/json/decode.h"

namespace orv_pel_sdk {
namespace pj = platform::json;

namespace {

// The position of a key is its index: it selects the bit in the required mask, the member pointer
// and the slot in the array form.
constexpr std::string_view kInitiateKeys[] = {"InstanceID", "SpaceID", "FilePath", "UploadId"};
// Bit i of the mask makes key i required. 0b1100 sets bits 2 and 3, FilePath and UploadId; the
// instance and space may be absent.
constexpr pj::RecordSpec kInitiate{"struct InitiateMultipartUploadOutput", kInitiateKeys, 0b1100,
                                   "struct InitiateMultipartUploadOutput with 4 elements"};
constexpr std::string_view kPartKeys[] = {"InstanceID", "SpaceID", "FilePath",
                                          "PartNumber", "ETag",    "HashCrc64Ecma"};
// Bits 2, 3 and 4 are set: FilePath, PartNumber and ETag. HashCrc64Ecma, at index 5, stays
// optional.
constexpr pj::RecordSpec kPart{"struct UploadPartOutput", kPartKeys, 0b11100,
                               "struct UploadPartOutput with 6 elements"};
constexpr std::string_view kPartCopyKeys[] = {
    "InstanceID", "SpaceID", "FilePath", "PartNumber", "ETag", "UpdatedAt", "CopySourceVersionID"};
// Bit 4 is clear here, so a part copy without an ETag still decodes, unlike a part upload.
constexpr pj::RecordSpec kPartCopy{"struct UploadPartCopyOutput", kPartCopyKeys, 0b1100,
                                   "struct UploadPartCopyOutput with 7 elements"};
constexpr std::string_view kCopyKeys[] = {"CopyToInstanceId", "CopyToSpaceId", "CopyToFilePath",
                                          "Status", "CopyAt"};
// With no mask given no member is required, and "{}" decodes to a default record.
constexpr pj::RecordSpec kCopy{"struct CopyFileOutput", kCopyKeys};
constexpr std::string_view kRenameFileKeys[] = {"InstanceID", "SpaceID", "FilePath", "UpdatedAt"};
constexpr pj::RecordSpec kRenameFile{"struct RenameFileOutput", kRenameFileKeys};
constexpr std::string_view kRenameFolderKeys[] = {"InstanceID", "SpaceID", "FolderPath",
                                                  "UpdatedAt"};
constexpr pj::RecordSpec kRenameFolder{"struct RenameFolderOutput", kRenameFolderKeys};
// Borrows the first three rename keys, which leaves out UpdatedAt. A change to the order of those
// keys would change this record as well.
constexpr pj::RecordSpec kDeleteFolder{"struct DeleteFolderOutput",
                                       std::span(kRenameFolderKeys).first(3)};
constexpr pj::RecordSpec kAbort{"struct AbortMultipartUploadOutput",
                                std::span(kRenameFileKeys).first(3)};

// Records whose members are all texts.
template <class T, std::size_t N>
pj::Result<T> decode_texts(std::string_view body, const pj::RecordSpec& spec,
                           std::string T::*const (&members)[N]) {
  return pj::decode<T>(
      body, [&](pj::Reader& r, T& out) { return read_text_record(r, spec, out, members); });
}

// Records that continue after their texts; `rest(Reader&, T&, index)` reads
// the later members.
template <class T, std::size_t N, class F>
pj::Result<T> decode_after_texts(std::string_view body, const pj::RecordSpec& spec,
                                 std::string T::*const (&texts)[N], F&& rest) {
  return pj::decode<T>(body, [&](pj::Reader& r, T& out) {
    // The inner lambda adds the output record to the reader and index it is handed, so the
    // callbacks need no capture of their own.
    return read_record_after_texts(r, spec, out, texts,
                                   [&](pj::Reader& r, std::size_t i) { return rest(r, out, i); });
  });
}

// The part answers go on with the part's number and ETag (members 3 and 4).
template <class T>
bool read_part(pj::Reader& r, T& out, std::size_t i) {
  // Any index other than 3 is read as the ETag, so callers must pass only 3 or 4.
  return i == 3 ? pj::read_i32(r, out.part_number) : pj::read_text(r, out.etag);
}

}  // namespace

pj::Result<InitiateMultipartUploadOutput> InitiateMultipartUploadOutput::from_json(
    std::string_view body) {
  using T = InitiateMultipartUploadOutput;
  // Same order as kInitiateKeys; swapping two entries would compile and put the texts in the wrong
  // members.
  static constexpr std::string T::*kMembers[] = {&T::instance_id, &T::space_id, &T::file_path,
                                                 &T::upload_id};
  return decode_texts(body, kInitiate, kMembers);
}

pj::Result<UploadPartOutput> UploadPartOutput::from_json(std::string_view body) {
  using T = UploadPartOutput;
  return decode_after_texts(
      body, kPart, kFileLocation<T>, [](pj::Reader& r, T& out, std::size_t i) {
        // Indexes 0 to 2 are the location texts, so this sees 3, 4 and 5: the number, the ETag and
        // then the checksum.
        return i < 5 ? read_part(r, out, i) : pj::read_u64(r, out.hash_crc64_ecma);
      });
}

pj::Result<UploadPartCopyOutput> UploadPartCopyOutput::from_json(std::string_view body) {
  using T = UploadPartCopyOutput;
  // Sees indexes 3 to 6. Past the shared part members, 5 is the update time and 6 the source
  // version.
  const auto rest = [](pj::Reader& r, T& out, std::size_t i) {
    if (i < 5) return read_part(r, out, i);
    return i == 5 ? pj::read_i64(r, out.updated_at) : pj::read_text(r, out.copy_source_version_id);
  };
  return decode_after_texts(body, kPartCopy, kFileLocation<T>, rest);
}

pj::Result<CopyFileOutput> CopyFileOutput::from_json(std::string_view body) {
  using T = CopyFileOutput;
  static constexpr std::string T::*kTexts[] = {&T::copy_to_instance_id, &T::copy_to_space_id,
                                               &T::copy_to_file_path, &T::status};
  // Four of the five keys are texts, so index 4 is the only one left and needs no test. The
  // renames below do the same with index 3.
  return decode_after_texts(body, kCopy, kTexts, [](pj::Reader& r, T& out, std::size_t) {
    return pj::read_i64(r, out.copy_at);
  });
}

pj::Result<RenameFileOutput> RenameFileOutput::from_json(std::string_view body) {
  using T = RenameFileOutput;
  return decode_after_texts(
      body, kRenameFile, kFileLocation<T>,
      [](pj::Reader& r, T& out, std::size_t) { return pj::read_i64(r, out.updated_at); });
}

pj::Result<RenameFolderOutput> RenameFolderOutput::from_json(std::string_view body) {
  using T = RenameFolderOutput;
  return decode_after_texts(
      body, kRenameFolder, kFolderLocation<T>,
      [](pj::Reader& r, T& out, std::size_t) { return pj::read_i64(r, out.updated_at); });
}

pj::Result<DeleteFolderOutput> DeleteFolderOutput::from_json(std::string_view body) {
  return decode_texts(body, kDeleteFolder, kFolderLocation<DeleteFolderOutput>);
}

pj::Result<AbortMultipartUploadOutput> AbortMultipartUploadOutput::from_json(
    std::string_view body) {
  return decode_texts(body, kAbort, kFileLocation<AbortMultipartUploadOutput>);
}

}  // namespace orv_pel_sdk
