// Inputs of the multipart-upload lifecycle: create, complete (with the JSON
// parts document), abort, and the listing of unfinished uploads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/describe.h"
#include "orv_kiv_sdk/internal/header_groups.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/records/complete_multipart.h"

namespace orv_kiv_sdk {

// Mostly assembled from field groups: trans passes the whole input to one helper per group, and
// each helper reads its own base. A new group therefore needs both a base here and a call in
// trans.
struct CreateMultipartUploadInput : ObjectInputBase,
                                    HttpHeaderFields,
                                    AclFields,
                                    SseFields,
                                    SsecFields,
                                    StorageClassFields {
  static constexpr std::string_view kOperation = "CreateMultipartUpload";

  // Metadata entries, kept apart from the plain headers: trans places them in the request's own
  // meta field.
  std::map<std::string, std::string> meta;
  std::string encoding_type;
  std::string tagging;
  bool forbid_overwrite = false;
  std::string if_match;
  std::string if_none_match;
  // Negative means unset; zero and above are sent.
  std::int64_t object_expires = -1;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

// Has two modes, chosen by complete_all. Otherwise parts must hold at least one entry, in any
// order, since trans sorts a view of them. The upload id is required in both modes.
struct CompleteMultipartUploadInput : ObjectInputBase {
  static constexpr std::string_view kOperation = "CompleteMultipartUpload";

  std::string upload_id;
  std::vector<UploadedPart> parts;  // the document reads number and ETag
  // When true, parts is ignored, even if filled.
  bool complete_all = false;
  std::string callback;
  std::string callback_var;
  std::string if_match;
  std::string if_none_match;
  bool forbid_overwrite = false;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

// Needs only the object's address and a non-empty upload id; the request has neither headers nor
// body of its own.
struct AbortMultipartUploadInput : ObjectInputBase {
  static constexpr std::string_view kOperation = "AbortMultipartUpload";

  std::string upload_id;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

// Works on a bucket, so it has no object key; key_marker and upload_id_marker are query parameters
// only. Empty strings are left out of the query.
struct ListMultipartUploadsInput : BucketInputBase {
  static constexpr std::string_view kOperation = "ListMultipartUploads";

  std::string prefix;
  std::string delimiter;
  std::string key_marker;
  std::string upload_id_marker;
  std::string encoding_type;
  // Negative means unset, while zero is sent as a limit of "0".
  std::int64_t max_uploads = -1;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

}  // namespace orv_kiv_sdk
