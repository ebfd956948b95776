/*
 * Translates the read inputs into requests without a body. Each trans() starts from start_request
 * with its operation, method, bucket and key, then adds the headers and query entries that its
 * fields call for. It leaves the input unchanged and ignores the configuration, so one input can
 * be translated repeatedly. The describe() methods all hand the operation, bucket and key to the
 * same helper.
 */
#include "orv_kiv_sdk/object/read_inputs.h"

#include <fmt/format.h>

#include "orv_kiv_sdk/internal/request_helpers.h"

namespace orv_kiv_sdk {

using internal::insert_non_empty;
using internal::start_request;

GetObjectInput GetObjectInput::make(std::string bucket, std::string key) {
  return internal::make_object_input<GetObjectInput>(std::move(bucket), std::move(key));
}

KivResult<InputDescription> GetObjectInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<DocumentRequest> GetObjectInput::trans(const config::ClientConfig&) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Get, bucket, key);
  // Copied before the checks below, so a failed build releases these copies together with the
  // unfinished request.
  request.transfer = internal::copy_transfer_settings(rate_limiter, data_transfer_listener,
                                                      async_data_transfer_listener);
  internal::set_if_conditions(request.header, *this);
  if (auto ok = internal::set_ssec_headers(request.header, *this, ""); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // A non-empty range takes priority over range_start and range_end. If it is malformed the build
  // fails and does not fall back to the numbers.
  if (!range.empty()) {
    // 6 is the length of "bytes=", so the bare prefix passes and "byte=" fails. The prefix is
    // case-sensitive, and what follows it is not examined.
    if (range.size() < 6 || !range.starts_with("bytes=")) return fail("invalid range format");
    request.header.insert_or_assign("Range", range);
  } else if (range_start >= 0 && range_start <= range_end) {
    // Both ends are inclusive: 5 and 100 give "bytes=5-100", which is 96 bytes. A negative start
    // or an end below the start, such as 10 and 9, sends no Range and raises no error.
    request.header.insert_or_assign("Range", fmt::format("bytes={}-{}", range_start, range_end));
  }
  if (traffic_limit > 0) {
    request.header.insert_or_assign("x-kiv-traffic-limit", std::to_string(traffic_limit));
  }
  RequestStringMap query;
  insert_non_empty(query, "versionId", version_id);
  insert_non_empty(query, "uploadId", upload_id);
  // Zero counts as unset, like the default of -1.
  if (part_number > 0) query.insert_or_assign("partNumber", std::to_string(part_number));
  internal::set_response_overrides(query, *this);
  internal::set_process_headers(query, *this);
  // Assigned even when the map is empty, so this request always has a query, unlike HeadObject.
  request.query = std::move(query);
  return request;
}

HeadObjectInput HeadObjectInput::make(std::string bucket, std::string key) {
  return internal::make_object_input<HeadObjectInput>(std::move(bucket), std::move(key));
}

// Copies both views, so the caller's buffers need not outlive the input.
HeadObjectInput HeadObjectInput::from_strs(std::string_view bucket, std::string_view key) {
  return make(std::string(bucket), std::string(key));
}

KivResult<InputDescription> HeadObjectInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<DocumentRequest> HeadObjectInput::trans(const config::ClientConfig&) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Head, bucket, key);
  // Without a version the query stays absent, not merely empty.
  if (!version_id.empty()) request.query = RequestStringMap{{"versionId", version_id}};
  internal::set_if_conditions(request.header, *this);
  if (auto ok = internal::set_ssec_headers(request.header, *this, ""); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return request;
}

KivResult<InputDescription> GetFileStatusInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<DocumentRequest> GetFileStatusInput::trans(const config::ClientConfig&) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Get, bucket, key);
  // The key with an empty value selects what is read.
  request.query = RequestStringMap{{"stat", ""}};
  return request;
}

KivResult<InputDescription> GetSymlinkInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<DocumentRequest> GetSymlinkInput::trans(const config::ClientConfig&) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Get, bucket, key);
  // The empty-valued key goes in directly, because insert_non_empty would skip it.
  RequestStringMap query{{"symlink", ""}};
  insert_non_empty(query, "versionId", version_id);
  request.query = std::move(query);
  return request;
}

KivResult<InputDescription> GetObjectTaggingInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<DocumentRequest> GetObjectTaggingInput::trans(const config::ClientConfig&) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Get, bucket, key);
  // Same pattern as the symlink query: a fixed key, plus the version when there is one.
  RequestStringMap query{{"tagging", ""}};
  insert_non_empty(query, "versionId", version_id);
  request.query = std::move(query);
  return request;
}

}  // namespace orv_kiv_sdk
