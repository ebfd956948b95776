/*
 * Turns the JSON body of a list-files answer into a page of folders and files. The entry point
 * hands the body to the decoder with the page reader, which reads the scalar members itself and
 * passes each list element to the folder or file reader. Each record is driven by a key table, and
 * a member's position in that table is the index the reader switches on. Tables and switches must
 * therefore change together.
 */
#include "orv_pel_sdk/records/file_listing.h"

#include "orv_pel_sdk/records/leading_texts.h"
#include "orv_pel_sdk/records/null_map.h"
#include "platform/json/decode.h"

namespace orv_pel_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kFolderKeys[] = {"Folder", "UpdatedAt"};
constexpr pj::RecordSpec kFolder{"struct FolderInfo", kFolderKeys};
constexpr std::string_view kFileKeys[] = {"InstanceID",   "SpaceID", "FilePath",      "FileType",
                                          "StorageClass", "Meta",    "HashCrc64Ecma", "HashCrc32c",
                                          "Size",         "Etag",    "CreatedAt",     "UpdatedAt"};
// Bit 2 is the position of "FilePath", the one member an entry must have. The last text completes
// the error for an array entry that ends too early.
constexpr pj::RecordSpec kFile{"struct FileInfo", kFileKeys, 1u << 2,
                               "struct FileInfo with 12 elements"};
constexpr std::string_view kListKeys[] = {"Prefix",    "Marker",      "MaxKeys", "NextMarker",
                                          "Delimiter", "IsTruncated", "Folders", "Files"};
constexpr pj::RecordSpec kList{"struct ListFilesOutput", kListKeys};

bool read_list_files(pj::Reader& r, ListFilesOutput& out) {
  // Nothing is required here, so `{}` and `[]` both give a default page; index 7, "Files", falls
  // to the default branch.
  return pj::read_record(r, kList, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.prefix);
      case 1:
        return pj::read_text(r, out.marker);
      case 2:
        return pj::read_i32(r, out.max_keys);
      case 3:
        return pj::read_text(r, out.next_marker);
      case 4:
        return pj::read_text(r, out.delimiter);
      case 5:
        return pj::read_bool(r, out.is_truncated);
      case 6:
        return pj::read_list(r, out.folders, FolderInfo::read_json);
      default:
        return pj::read_list(r, out.files, FileInfo::read_json);
    }
  });
}

}  // namespace

bool FolderInfo::read_json(pj::Reader& r, FolderInfo& out) {
  return pj::read_record(r, kFolder, [&](pj::Reader& r, std::size_t i) {
    return i == 0 ? pj::read_text(r, out.folder) : pj::read_i64(r, out.updated_at);
  });
}

bool FileInfo::read_json(pj::Reader& r, FileInfo& out) {
  // Indexes 0 to 2 are taken by the location texts, so this starts at 3, "FileType".
  const auto rest = [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 3:
        return pj::read_text(r, out.file_type);
      case 4:
        return pj::read_text(r, out.storage_class);
      case 5:
        return deserialize_null_as_empty_map(r, out.meta);
      case 6:
        return pj::read_u64(r, out.hash_crc64_ecma);
      case 7:
        // Null leaves the optional empty, while "HashCrc64Ecma" above is a plain number and
        // rejects null.
        return pj::read_optional(r, out.hash_crc32c, pj::read_u32);
      case 8:
        return pj::read_i64(r, out.size);
      case 9:
        return pj::read_text(r, out.etag);
      case 10:
        return pj::read_i64(r, out.created_at);
      default:
        return pj::read_i64(r, out.updated_at);
    }
  };
  return read_record_after_texts(r, kFile, out, kFileLocation<FileInfo>, rest);
}

pj::Result<ListFilesOutput> ListFilesOutput::from_json(std::string_view body) {
  return pj::decode<ListFilesOutput>(body, read_list_files);
}

}  // namespace orv_pel_sdk
