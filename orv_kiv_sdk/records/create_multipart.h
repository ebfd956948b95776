// The public-cloud CreateMultipartUpload answer.
#pragma once

#include <string>
#include <string_view>

#include "orv_kiv_sdk/request_info.h"
#include "platform/json/error.h"

namespace orv_kiv_sdk {

struct CreateMultipartUploadOutput {
  RequestInfo request_info;  // not read from JSON
  std::string bucket;
  std::string key;
  std::string upload_id;
  // The four encryption members are not read from JSON: the operation sets
  // them from the response headers.
  std::string ssec_algorithm;          // "x-kiv-server-side-encryption-customer-algorithm"
  std::string ssec_key_md5;            // "x-kiv-server-side-encryption-customer-key-md5"
  std::string encoding_type;           // "EncodingType", read from JSON
  std::string server_side_encryption;  // "x-kiv-server-side-encryption"
  std::string ssekms_key_id;           // "x-kiv-server-side-encryption-kms-key-id"

  static platform::json::Result<CreateMultipartUploadOutput> from_json(std::string_view body);
  bool operator==(const CreateMultipartUploadOutput&) const = default;
};

}  // namespace orv_kiv_sdk
