/*
 * Builds the output records of header-only answers and moves the request information into them. A
 * version id header that is absent or not visible text becomes an empty string, so the delete and
 * version id parsers have no failure path. The symlink parser returns a result because its date
 * must parse.
 */
#include "orv_kiv_sdk/asynchronous/object/change_outputs.h"

#include "orv_kiv_sdk/internal/header_readers.h"

namespace orv_kiv_sdk::asynchronous::object {

using orv_kiv_sdk::internal::get_header_str;
using orv_kiv_sdk::internal::get_header_string;

DeleteObjectOutput parse_delete_object(const platform::http::Response& response, RequestInfo info) {
  return DeleteObjectOutput{
      .request_info = std::move(info),
      .version_id = get_header_string(response.headers, "x-kiv-version-id"),
      .delete_marker = get_header_str(response.headers, "x-kiv-delete-marker") == "true"};
}

VersionIdOutput parse_version_id(const platform::http::Response& response, RequestInfo info) {
  return VersionIdOutput{.request_info = std::move(info),
                         .version_id = get_header_string(response.headers, "x-kiv-version-id")};
}

KivResult<GetSymlinkOutput> parse_get_symlink(const platform::http::Response& response,
                                              RequestInfo info) {
  const auto& h = response.headers;
  GetSymlinkOutput out{
      .symlink_target_key = get_header_string(h, "x-kiv-symlink-target"),
      .symlink_target_bucket = get_header_string(h, "x-kiv-symlink-bucket"),
  };
  out.version_id = get_header_string(h, "x-kiv-version-id");
  out.etag = get_header_string(h, "ETag");
  // A missing header is no error and leaves the date unset; text that is present but not a date
  // ends the call, and the values read so far are dropped.
  auto last_modified = orv_kiv_sdk::internal::parse_http_date(get_header_str(h, "Last-Modified"));
  if (!last_modified) return std::unexpected(std::move(last_modified.error()));
  out.last_modified = *last_modified;
  out.request_info = std::move(info);
  return out;
}

}  // namespace orv_kiv_sdk::asynchronous::object
