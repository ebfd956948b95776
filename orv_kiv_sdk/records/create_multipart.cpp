/*
 * Decodes the answer that opens a multipart upload. All four JSON members are texts, so one
 * pointer table indexed like the key table replaces a switch.
 */
#include "orv_kiv_sdk/records/create_multipart.h"

#include "platform/json/decode.h"

namespace orv_kiv_sdk {
namespace pj = platform::json;

namespace {

constexpr std::string_view kKeys[] = {"Bucket", "Key", "UploadId", "EncodingType"};
constexpr pj::RecordSpec kOutput{"struct CreateMultipartUploadOutput", kKeys};

bool read_output(pj::Reader& r, CreateMultipartUploadOutput& out) {
  return pj::read_record(r, kOutput, [&](pj::Reader& r, std::size_t i) {
    // This order must follow kKeys. In the struct, encoding_type stands after two encryption
    // members that JSON does not fill.
    std::string* fields[] = {&out.bucket, &out.key, &out.upload_id, &out.encoding_type};
    return pj::read_text(r, *fields[i]);
  });
}

}  // namespace

pj::Result<CreateMultipartUploadOutput> CreateMultipartUploadOutput::from_json(
    std::string_view body) {
  return pj::decode<CreateMultipartUploadOutput>(body, read_output);
}

}  // namespace orv_kiv_sdk
