// Outputs of the object changes answered by headers alone: delete, rename,
// set metadata, put and delete tagging, put symlink, and the symlink read.
#pragma once

#include <optional>
#include <string>

#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/request_info.h"
#include "platform/http/client.h"

namespace orv_kiv_sdk {

struct DeleteObjectOutput {
  RequestInfo request_info;
  std::string version_id;
  bool delete_marker = false;  // "x-kiv-delete-marker" exactly "true"
};

// The answers that carry only the version id of the object changed.
struct VersionIdOutput {
  RequestInfo request_info;
  std::string version_id;
};
using PutObjectTaggingOutput = VersionIdOutput;
using DeleteObjectTaggingOutput = VersionIdOutput;
using PutSymlinkOutput = VersionIdOutput;

struct GetSymlinkOutput {
  RequestInfo request_info;
  std::string version_id;
  std::string symlink_target_key;  // as received, still percent-encoded
  std::string symlink_target_bucket;
  std::string etag;
  std::optional<UtcTime> last_modified;
};

// The answers that carry nothing but the request information.
struct InfoOnlyOutput {
  RequestInfo request_info;
};
using RenameObjectOutput = InfoOnlyOutput;
using SetObjectMetaOutput = InfoOnlyOutput;

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::asynchronous::object {

DeleteObjectOutput parse_delete_object(const platform::http::Response& response, RequestInfo info);
VersionIdOutput parse_version_id(const platform::http::Response& response, RequestInfo info);
// Fails only on a "Last-Modified" that is not an RFC 2822 date.
KivResult<GetSymlinkOutput> parse_get_symlink(const platform::http::Response& response,
                                              RequestInfo info);

}  // namespace orv_kiv_sdk::asynchronous::object
