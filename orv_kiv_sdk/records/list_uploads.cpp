/*
 * Decodes a multipart-upload listing page from its JSON body. from_json runs read_output, which
 * fills the page fields and hands each element of Uploads to read_upload; owners, storage classes
 * and common prefixes go through the readers of the object listing. Key tables and switches are
 * tied by position, so they must change together.
 */
#include "orv_kiv_sdk/records/list_uploads.h"

#include "platform/json/decode.h"

namespace orv_kiv_sdk {
namespace pj = platform::json;

namespace {

// This is also the order of the array form: ["k2", "u2"] sets key and upload_id and leaves the
// rest at their defaults.
constexpr std::string_view kUploadKeys[] = {"Key", "UploadId", "Owner", "StorageClass",
                                            "Initiated"};
constexpr pj::RecordSpec kUpload{"struct ListedUpload", kUploadKeys};
// Index 11, Uploads, falls to default in read_output, so a key appended here needs a case of its
// own.
constexpr std::string_view kOutputKeys[] = {
    "Bucket",         "Prefix",      "KeyMarker",    "UploadIdMarker", "MaxUploads",
    "Delimiter",      "IsTruncated", "EncodingType", "NextKeyMarker",  "NextUploadIdMarker",
    "CommonPrefixes", "Uploads"};
constexpr pj::RecordSpec kOutput{"struct ListMultipartUploadsOutput", kOutputKeys};

bool read_upload(pj::Reader& r, ListedUpload& out) {
  return pj::read_record(r, kUpload, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.key);
      case 1:
        return pj::read_text(r, out.upload_id);
      case 2:
        return Owner::read_json(r, out.owner);
      case 3:
        return read_optional_storage_class(r, out.storage_class);
      default:
        // Kept as raw text: a string that is not a date still decodes, and initiated_time is not
        // touched here.
        return pj::read_optional_text(r, out.initiated);
    }
  });
}

bool read_output(pj::Reader& r, ListMultipartUploadsOutput& out) {
  return pj::read_record(r, kOutput, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.bucket);
      case 1:
        return pj::read_text(r, out.prefix);
      case 2:
        return pj::read_text(r, out.key_marker);
      case 3:
        return pj::read_text(r, out.upload_id_marker);
      case 4:
        return pj::read_isize(r, out.max_uploads);
      case 5:
        return pj::read_text(r, out.delimiter);
      case 6:
        return pj::read_bool(r, out.is_truncated);
      case 7:
        return pj::read_text(r, out.encoding_type);
      case 8:
        return pj::read_text(r, out.next_key_marker);
      case 9:
        return pj::read_text(r, out.next_upload_id_marker);
      case 10:
        return pj::read_page_list(r, out.common_prefixes, ListedCommonPrefix::read_json);
      default:
        return pj::read_page_list(r, out.uploads, read_upload);
    }
  });
}

}  // namespace

pj::Result<ListMultipartUploadsOutput> ListMultipartUploadsOutput::from_json(
    std::string_view body) {
  return pj::decode<ListMultipartUploadsOutput>(body, read_output);
}

}  // namespace orv_kiv_sdk
