/*
 * Reads copy answers, whose real outcome is in the JSON body and not in the status.
 * parse_copy_object takes its header values first, then awaits read_copy_answer, which yields an
 * ETag and date or the error. The request information is lent to that reader and moved into the
 * output only after it succeeds.
 */
#include "orv_kiv_sdk/asynchronous/object/copy_outputs.h"

#include "orv_kiv_sdk/internal/header_readers.h"
#include "orv_kiv_sdk/internal/response_values.h"
#include "orv_kiv_sdk/records/error_response.h"

namespace orv_kiv_sdk::asynchronous::object {

namespace asio = boost::asio;
using orv_kiv_sdk::internal::get_header_string;

// Both arguments are references used across a suspension, so the caller must keep them alive until
// the awaitable has finished.
asio::awaitable<KivResult<CopyAnswer>> read_copy_answer(platform::http::Response& response,
                                                        const RequestInfo& info) {
  auto body = co_await internal::read_response_body(response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto result = orv_kiv_sdk::internal::parse_json<TempCopyResult>(*body);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // An absent ETag ends up here like an empty one. The error's text members come from the body,
  // while the request id, headers and status come from the information, so the status can be 200.
  if (result->etag.empty()) {
    // The copy failed after the service had sent its status line.
    co_return std::unexpected(
        KivError::server_error(ServerErrorParts{.message = std::move(result->message),
                                                .code = std::move(result->code),
                                                .host_id = std::move(result->host_id),
                                                .resource = std::move(result->resource),
                                                .request_id = info.request_id,
                                                .ec = std::move(result->ec),
                                                .key = std::move(result->key),
                                                .id2 = info.id2,
                                                .header = info.header,
                                                .status_code = info.status_code}));
  }
  // Checked after the ETag, so a failed copy reports its service error even if its date is
  // unreadable. An empty date text gives an unset date.
  auto last_modified = orv_kiv_sdk::internal::parse_rfc3339_date(result->last_modified);
  if (!last_modified) co_return std::unexpected(std::move(last_modified.error()));
  co_return CopyAnswer{std::move(result->etag), *last_modified};
}

// Response and information are taken by value, so the coroutine owns what the reader refers to
// while it waits.
asio::awaitable<KivResult<CopyObjectOutput>> parse_copy_object(platform::http::Response response,
                                                               RequestInfo info) {
  const auto& h = response.headers;
  CopyObjectOutput out{
      .copy_source_version_id = get_header_string(h, "x-kiv-copy-source-version-id"),
      .version_id = get_header_string(h, "x-kiv-version-id"),
      .ssec_algorithm = get_header_string(h, "x-kiv-server-side-encryption-customer-algorithm"),
      .ssec_key_md5 = get_header_string(h, "x-kiv-server-side-encryption-customer-key-md5"),
      .server_side_encryption = get_header_string(h, "x-kiv-server-side-encryption"),
      .server_side_encryption_key_id =
          get_header_string(h, "x-kiv-server-side-encryption-kms-key-id"),
  };
  auto answer = co_await read_copy_answer(response, info);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  out.etag = std::move(answer->etag);
  out.last_modified = answer->last_modified;
  // Moving this any earlier would take the request id and status away from the error that
  // read_copy_answer builds.
  out.request_info = std::move(info);
  co_return out;
}

}  // namespace orv_kiv_sdk::asynchronous::object
