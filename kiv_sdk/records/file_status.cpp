#include "kiv_sdk/records/file_status.h"

#include "orv_kiv_sdk/records/file_status_reader.h"

namespace kiv_sdk {

// The internal store's record is the public cloud's, without the parsed date.
platform::json::Result<GetFileStatusOutput> GetFileStatusOutput::from_json(std::string_view body) {
  return orv_kiv_sdk::records::decode_file_status<GetFileStatusOutput>(body);
}

}  // namespace kiv_sdk
