/*
 * Decodes a file status answer by instantiating the shared reader template for this SDK's output
 * type.
 */
#include "orv_kiv_sdk/records/file_status.h"

#include "orv_kiv_sdk/records/file_status_reader.h"

namespace orv_kiv_sdk {

platform::json::Result<GetFileStatusOutput> GetFileStatusOutput::from_json(std::string_view body) {
  return records::decode_file_status<GetFileStatusOutput>(body);
}

}  // namespace orv_kiv_sdk
