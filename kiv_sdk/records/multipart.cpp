/*
 * Decodes the multipart answers: the create answer in a flat and an enveloped form, and the
 * listing of uploads. Each from_json hands the body to pj::decode with the reader for its
 * outermost record, and that reader calls the ones for nested records. Readers used only as an
 * entry point are local to this file, while those for payloads and list entries are static
 * members. Key tables and callbacks are tied by index, so their order must match.
 */
#include "kiv_sdk/records/multipart.h"

#include "kiv_sdk/records/envelope.h"
#include "platform/json/decode.h"

namespace kiv_sdk {
namespace pj = platform::json;

namespace {

// Keys are capitalised and not enveloped, so a body with "success" and "payload" would decode to
// three empty strings, not to an error.
constexpr std::string_view kSigV4Keys[] = {"Bucket", "Key", "UploadId"};
constexpr pj::RecordSpec kSigV4{"struct CreateMultipartUploadOutputSigV4", kSigV4Keys};
// Spelt with a capital "ID", unlike "UploadId" in the flat form. The spellings are not
// interchangeable: the wrong one is skipped and upload_id stays empty.
constexpr std::string_view kCreateKeys[] = {"uploadID"};
constexpr pj::RecordSpec kCreate{"struct CreateMultipartUploadOutput", kCreateKeys};
constexpr pj::RecordSpec kSigV1{"struct CreateMultipartUploadOutputSigV1", records::kEnvelopeKeys};
constexpr std::string_view kPrefixKeys[] = {"Prefix"};
constexpr pj::RecordSpec kPrefix{"struct ListedCommonPrefix", kPrefixKeys};
constexpr std::string_view kUploadKeys[] = {"Key", "UploadId", "Owner", "StorageClass",
                                            "Initiated"};
constexpr pj::RecordSpec kUpload{"struct ListedUpload", kUploadKeys};
// The last key is the singular "Upload"; a list sent as "Uploads" is ignored.
constexpr std::string_view kListKeys[] = {"Bucket",         "Prefix",        "KeyMarker",
                                          "UploadIdMarker", "MaxUploads",    "Delimiter",
                                          "IsTruncated",    "NextKeyMarker", "NextUploadIdMarker",
                                          "CommonPrefixes", "EncodingType",  "Upload"};
constexpr pj::RecordSpec kList{"struct ListMultipartUploadsOutput", kListKeys};

bool read_sig_v4(pj::Reader& r, CreateMultipartUploadOutputSigV4& out) {
  return pj::read_record(r, kSigV4, [&](pj::Reader& r, std::size_t i) {
    // Index 0 is the bucket, 1 the key, and the remaining index 2 the upload id.
    return pj::read_text(r, i == 0 ? out.bucket : i == 1 ? out.key : out.upload_id);
  });
}

bool read_sig_v1(pj::Reader& r, CreateMultipartUploadOutputSigV1& out) {
  return records::read_envelope(r, kSigV1, out.success, out.payload,
                                CreateMultipartUploadOutput::read_json);
}

bool read_list_output(pj::Reader& r, ListMultipartUploadsOutput& out) {
  return pj::read_record(r, kList, [&](pj::Reader& r, std::size_t i) {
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
        // Read as a signed 64-bit integer without a range check of its own, so -1 is stored as it
        // is; a quoted number such as "1000" fails.
        return pj::read_isize(r, out.max_uploads);
      case 5:
        return pj::read_text(r, out.delimiter);
      case 6:
        return pj::read_bool(r, out.is_truncated);
      case 7:
        return pj::read_text(r, out.next_key_marker);
      case 8:
        return pj::read_text(r, out.next_upload_id_marker);
      case 9:
        // Both lists in this record refuse null. Only a missing key or [] gives an empty vector.
        return pj::read_list(r, out.common_prefixes, ListedCommonPrefix::read_json);
      case 10:
        // Null is allowed here and leaves the optional empty, unlike the plain text fields.
        return pj::read_optional_text(r, out.encoding_type);
      default:
        return pj::read_list(r, out.upload, ListedUpload::read_json);
    }
  });
}

}  // namespace

bool CreateMultipartUploadOutput::read_json(pj::Reader& r, CreateMultipartUploadOutput& out) {
  // The table has one key, so the index carries no information.
  return pj::read_record(
      r, kCreate, [&](pj::Reader& r, std::size_t) { return pj::read_text(r, out.upload_id); });
}

bool ListedCommonPrefix::read_json(pj::Reader& r, ListedCommonPrefix& out) {
  return pj::read_record(r, kPrefix,
                         [&](pj::Reader& r, std::size_t) { return pj::read_text(r, out.prefix); });
}

bool ListedUpload::read_json(pj::Reader& r, ListedUpload& out) {
  return pj::read_record(r, kUpload, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.key);
      case 1:
        return pj::read_text(r, out.upload_id);
      case 2:
        // Shares the version listing's Owner, so its key is "ID" and a null owner fails the whole
        // decode.
        return Owner::read_json(r, out.owner);
      case 3:
        return pj::read_optional_text(r, out.storage_class);
      default:
        // Kept as the raw text; initiated_time is not set by this reader, so a malformed date does
        // not fail here.
        return pj::read_optional_text(r, out.initiated);
    }
  });
}

pj::Result<CreateMultipartUploadOutputSigV4> CreateMultipartUploadOutputSigV4::from_json(
    std::string_view body) {
  return pj::decode<CreateMultipartUploadOutputSigV4>(body, read_sig_v4);
}

pj::Result<CreateMultipartUploadOutputSigV1> CreateMultipartUploadOutputSigV1::from_json(
    std::string_view body) {
  // Goes through the envelope, so the upload id ends up in payload.upload_id and not at the top
  // level as in the flat form.
  return pj::decode<CreateMultipartUploadOutputSigV1>(body, read_sig_v1);
}

pj::Result<ListMultipartUploadsOutput> ListMultipartUploadsOutput::from_json(
    std::string_view body) {
  return pj::decode<ListMultipartUploadsOutput>(body, read_list_output);
}

}  // namespace kiv_sdk
