// libFuzzer target: arbitrary bytes through the JSON reader, the generic value
// and every service record decoder. Any input must end in a record or an
// error: no crash, no hang, no read outside the input.
//
// Build and run with run_json_fuzz.sh (clang, libFuzzer, ASan and UBSan).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dravik_sd/consul/data.h"
#include "kiv_sdk/records/credentials.h"
#include "kiv_sdk/records/error_response.h"
#include "kiv_sdk/records/file_status.h"
#include "kiv_sdk/records/list_objects.h"
#include "kiv_sdk/records/list_versions.h"
#include "kiv_sdk/records/multipart.h"
#include "kiv_sdk/records/tagging.h"
#include "orv_kiv_sdk/records/buckets.h"
#include "orv_kiv_sdk/records/complete_multipart.h"
#include "orv_kiv_sdk/records/create_multipart.h"
#include "orv_kiv_sdk/records/delete_objects.h"
#include "orv_kiv_sdk/records/error_response.h"
#include "orv_kiv_sdk/records/file_status.h"
#include "orv_kiv_sdk/records/list_objects.h"
#include "orv_kiv_sdk/records/list_uploads.h"
#include "orv_kiv_sdk/records/list_versions.h"
#include "orv_kiv_sdk/records/tagging.h"
#include "orv_pel_sdk/records/file_answers.h"
#include "orv_pel_sdk/records/file_listing.h"
#include "orv_pel_sdk/records/space.h"
#include "orv_pel_sdk/records/token.h"
#include "orv_pel_sdk/records/write_answers.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace {

template <class Result>
void check(const Result& r) {
  // An error always carries a message and a position inside the input.
  if (!r && (r.error().message.empty() || r.error().line == 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto value = platform::json::parse(body);
  check(value);
  if (value) {
    // What the reader accepted, the writer writes back, and it reads the same.
    std::string out;
    platform::json::Writer w(out);
    if (w.value(*value)) {
      auto again = platform::json::parse(out);
      if (!again || !(*again == *value)) {
        // NaN cannot occur (the reader has no NaN), so equality must hold.
        __builtin_trap();
      }
    }
  }
  {
    platform::json::Reader r(body);
    bool ok = r.skip_value() && r.finish();
    if (ok != value.has_value()) __builtin_trap();
  }

  check(orv_kiv_sdk::error_response_from_json(body));
  check(orv_kiv_sdk::TempCopyResult::from_json(body));
  check(orv_kiv_sdk::ListObjectsType2Output::from_json(body));
  check(orv_kiv_sdk::GetFileStatusOutput::from_json(body));
  check(orv_kiv_sdk::CompleteMultipartUploadOutput::from_json(body));
  check(orv_kiv_sdk::DeleteMultiObjectsOutput::from_json(body));
  check(orv_kiv_sdk::GetObjectTaggingOutput::from_json(body));
  check(orv_kiv_sdk::ListBucketsOutput::from_json(body));
  check(orv_kiv_sdk::CreateMultipartUploadOutput::from_json(body));
  check(orv_kiv_sdk::ListObjectVersionsOutput::from_json(body));
  check(orv_kiv_sdk::ListMultipartUploadsOutput::from_json(body));

  check(kiv_sdk::ListObjectsType2OutputResponse::from_json(body));
  check(kiv_sdk::V1ErrorResponse::from_json(body));
  check(kiv_sdk::ExchangedCredentials::from_json(body));
  check(kiv_sdk::ListObjectVersionsOutputResponse::from_json(body));
  check(kiv_sdk::CreateMultipartUploadOutputSigV4::from_json(body));
  check(kiv_sdk::CreateMultipartUploadOutputSigV1::from_json(body));
  check(kiv_sdk::ListMultipartUploadsOutput::from_json(body));
  check(kiv_sdk::TagSetPayload::from_json(body));
  check(kiv_sdk::GetFileStatusOutput::from_json(body));
  check(dravik_sd::consul::Data::from_json_list(body));

  check(orv_pel_sdk::TokenResponse::from_json(body));
  check(orv_pel_sdk::ListFilesOutput::from_json(body));
  check(orv_pel_sdk::PutFileOutput::from_json(body));
  check(orv_pel_sdk::SetMetaOutput::from_json(body));
  check(orv_pel_sdk::CompleteMultipartUploadOutput::from_json(body));
  check(orv_pel_sdk::InitiateMultipartUploadOutput::from_json(body));
  check(orv_pel_sdk::UploadPartOutput::from_json(body));
  check(orv_pel_sdk::UploadPartCopyOutput::from_json(body));
  check(orv_pel_sdk::CopyFileOutput::from_json(body));
  check(orv_pel_sdk::RenameFileOutput::from_json(body));
  check(orv_pel_sdk::RenameFolderOutput::from_json(body));
  check(orv_pel_sdk::DeleteFolderOutput::from_json(body));
  check(orv_pel_sdk::AbortMultipartUploadOutput::from_json(body));
  check(orv_pel_sdk::GetSpaceOutput::from_json(body));
  check(orv_pel_sdk::ListSpacesOutput::from_json(body));
  return 0;
}
