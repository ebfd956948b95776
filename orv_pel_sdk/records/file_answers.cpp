#include "orv_pel_sdk/records/file_answers.h"

#include "platform/json/decode.h"

namespace orv_pel_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kInitiateKeys[] = {"InstanceID", "SpaceID", "FilePath", "UploadId"};
constexpr pj::RecordSpec kInitiate{"struct InitiateMultipartUploadOutput", kInitiateKeys, 0b1100,
                                   "struct InitiateMultipartUploadOutput with 4 elements"};
constexpr std::string_view kPartKeys[] = {"InstanceID", "SpaceID", "FilePath",
                                          "PartNumber", "ETag",    "HashCrc64Ecma"};
constexpr pj::RecordSpec kPart{"struct UploadPartOutput", kPartKeys, 0b11100,
                               "struct UploadPartOutput with 6 elements"};
constexpr std::string_view kPartCopyKeys[] = {
    "InstanceID", "SpaceID", "FilePath", "PartNumber", "ETag", "UpdatedAt", "CopySourceVersionID"};
constexpr pj::RecordSpec kPartCopy{"struct UploadPartCopyOutput", kPartCopyKeys, 0b1100,
                                   "struct UploadPartCopyOutput with 7 elements"};
constexpr std::string_view kCopyKeys[] = {"CopyToInstanceId", "CopyToSpaceId", "CopyToFilePath",
                                          "Status", "CopyAt"};
constexpr pj::RecordSpec kCopy{"struct CopyFileOutput", kCopyKeys};
constexpr std::string_view kRenameFileKeys[] = {"InstanceID", "SpaceID", "FilePath", "UpdatedAt"};
constexpr pj::RecordSpec kRenameFile{"struct RenameFileOutput", kRenameFileKeys};
constexpr std::string_view kRenameFolderKeys[] = {"InstanceID", "SpaceID", "FolderPath",
                                                  "UpdatedAt"};
constexpr pj::RecordSpec kRenameFolder{"struct RenameFolderOutput", kRenameFolderKeys};
constexpr pj::RecordSpec kDeleteFolder{"struct DeleteFolderOutput",
                                       std::span(kRenameFolderKeys).first(3)};
constexpr pj::RecordSpec kAbort{"struct AbortMultipartUploadOutput",
                                std::span(kRenameFileKeys).first(3)};

// Records whose members are all texts.
template <class T, std::size_t N>
pj::Result<T> decode_texts(std::string_view body, const pj::RecordSpec& spec,
                           std::string T::*const (&members)[N]) {
  return pj::decode<T>(body, [&](pj::Reader& r, T& out) {
    return pj::read_record(
        r, spec, [&](pj::Reader& r, std::size_t i) { return pj::read_text(r, out.*members[i]); });
  });
}

}  // namespace

pj::Result<InitiateMultipartUploadOutput> InitiateMultipartUploadOutput::from_json(
    std::string_view body) {
  using T = InitiateMultipartUploadOutput;
  static constexpr std::string T::*kMembers[] = {&T::instance_id, &T::space_id, &T::file_path,
                                                 &T::upload_id};
  return decode_texts(body, kInitiate, kMembers);
}

pj::Result<UploadPartOutput> UploadPartOutput::from_json(std::string_view body) {
  return pj::decode<UploadPartOutput>(body, [](pj::Reader& r, UploadPartOutput& out) {
    return pj::read_record(r, kPart, [&](pj::Reader& r, std::size_t i) {
      switch (i) {
        case 0:
          return pj::read_text(r, out.instance_id);
        case 1:
          return pj::read_text(r, out.space_id);
        case 2:
          return pj::read_text(r, out.file_path);
        case 3:
          return pj::read_i32(r, out.part_number);
        case 4:
          return pj::read_text(r, out.etag);
        default:
          return pj::read_u64(r, out.hash_crc64_ecma);
      }
    });
  });
}

pj::Result<UploadPartCopyOutput> UploadPartCopyOutput::from_json(std::string_view body) {
  return pj::decode<UploadPartCopyOutput>(body, [](pj::Reader& r, UploadPartCopyOutput& out) {
    return pj::read_record(r, kPartCopy, [&](pj::Reader& r, std::size_t i) {
      switch (i) {
        case 0:
          return pj::read_text(r, out.instance_id);
        case 1:
          return pj::read_text(r, out.space_id);
        case 2:
          return pj::read_text(r, out.file_path);
        case 3:
          return pj::read_i32(r, out.part_number);
        case 4:
          return pj::read_text(r, out.etag);
        case 5:
          return pj::read_i64(r, out.updated_at);
        default:
          return pj::read_text(r, out.copy_source_version_id);
      }
    });
  });
}

pj::Result<CopyFileOutput> CopyFileOutput::from_json(std::string_view body) {
  return pj::decode<CopyFileOutput>(body, [](pj::Reader& r, CopyFileOutput& out) {
    return pj::read_record(r, kCopy, [&](pj::Reader& r, std::size_t i) {
      switch (i) {
        case 0:
          return pj::read_text(r, out.copy_to_instance_id);
        case 1:
          return pj::read_text(r, out.copy_to_space_id);
        case 2:
          return pj::read_text(r, out.copy_to_file_path);
        case 3:
          return pj::read_text(r, out.status);
        default:
          return pj::read_i64(r, out.copy_at);
      }
    });
  });
}

pj::Result<RenameFileOutput> RenameFileOutput::from_json(std::string_view body) {
  return pj::decode<RenameFileOutput>(body, [](pj::Reader& r, RenameFileOutput& out) {
    return pj::read_record(r, kRenameFile, [&](pj::Reader& r, std::size_t i) {
      switch (i) {
        case 0:
          return pj::read_text(r, out.instance_id);
        case 1:
          return pj::read_text(r, out.space_id);
        case 2:
          return pj::read_text(r, out.file_path);
        default:
          return pj::read_i64(r, out.updated_at);
      }
    });
  });
}

pj::Result<RenameFolderOutput> RenameFolderOutput::from_json(std::string_view body) {
  return pj::decode<RenameFolderOutput>(body, [](pj::Reader& r, RenameFolderOutput& out) {
    return pj::read_record(r, kRenameFolder, [&](pj::Reader& r, std::size_t i) {
      switch (i) {
        case 0:
          return pj::read_text(r, out.instance_id);
        case 1:
          return pj::read_text(r, out.space_id);
        case 2:
          return pj::read_text(r, out.folder_path);
        default:
          return pj::read_i64(r, out.updated_at);
      }
    });
  });
}

pj::Result<DeleteFolderOutput> DeleteFolderOutput::from_json(std::string_view body) {
  using T = DeleteFolderOutput;
  static constexpr std::string T::*kMembers[] = {&T::instance_id, &T::space_id, &T::folder_path};
  return decode_texts(body, kDeleteFolder, kMembers);
}

pj::Result<AbortMultipartUploadOutput> AbortMultipartUploadOutput::from_json(
    std::string_view body) {
  using T = AbortMultipartUploadOutput;
  static constexpr std::string T::*kMembers[] = {&T::instance_id, &T::space_id, &T::file_path};
  return decode_texts(body, kAbort, kMembers);
}

}  // namespace orv_pel_sdk
