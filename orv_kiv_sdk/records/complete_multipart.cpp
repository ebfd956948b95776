/*
 * Decodes the answer to a completed multipart upload, including its optional list of parts.
 * Control goes from from_json through read_output to UploadedPart::read_json, once for each part
 * in the list. Each step picks the member by the key's index in a table, so table order and case
 * numbers belong together. Members that come from response headers are left at their initial
 * values.
 */
#include "orv_kiv_sdk/records/complete_multipart.h"

#include "platform/json/decode.h"

namespace orv_kiv_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kPartKeys[] = {"PartNumber", "ETag", "Size", "LastModified"};
constexpr pj::RecordSpec kPart{"struct UploadedPart", kPartKeys};
constexpr std::string_view kOutputKeys[] = {"Bucket", "Key", "ETag", "Location", "CompletedParts"};
constexpr pj::RecordSpec kOutput{"struct CompleteMultipartUploadOutput", kOutputKeys};

bool read_output(pj::Reader& r, CompleteMultipartUploadOutput& out) {
  return pj::read_record(r, kOutput, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        return pj::read_text(r, out.bucket);
      case 1:
        return pj::read_text(r, out.key);
      case 2:
        return pj::read_text(r, out.etag);
      case 3:
        return pj::read_text(r, out.location);
      default:
        // The optional wrapper keeps two cases apart: null leaves the member without a value,
        // while an empty array gives a vector with no parts.
        return pj::read_optional(r, out.completed_parts,
                                 [](pj::Reader& r, std::vector<UploadedPart>& v) {
                                   return pj::read_list(r, v, UploadedPart::read_json);
                                 });
    }
  });
}

}  // namespace

bool UploadedPart::read_json(pj::Reader& r, UploadedPart& out) {
  return pj::read_record(r, kPart, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0:
        // The part number is read as isize and the size as i64, which shows in the error texts: a
        // PartNumber of 1.0 fails with "expected isize".
        return pj::read_isize(r, out.part_number);
      case 1:
        return pj::read_text(r, out.etag);
      case 2:
        return pj::read_i64(r, out.size);
      default:
        return pj::read_optional_text(r, out.last_modified);
    }
  });
}

pj::Result<CompleteMultipartUploadOutput> CompleteMultipartUploadOutput::from_json(
    std::string_view body) {
  return pj::decode<CompleteMultipartUploadOutput>(body, read_output);
}

}  // namespace orv_kiv_sdk
