/*
 * Reads JSON answers into their records and adds what the body does not hold. Each reader gets its
 * record from one shared helper, passes on a read or parse error unchanged, and then fills in the
 * request info. File status also converts its date, and tagging takes its version from a response
 * header.
 */
#include "orv_kiv_sdk/asynchronous/object/status_outputs.h"

#include "orv_kiv_sdk/asynchronous/internal.h"
#include "orv_kiv_sdk/internal/header_readers.h"
#include "orv_kiv_sdk/internal/response_values.h"

namespace orv_kiv_sdk::asynchronous::object {

namespace asio = boost::asio;

namespace {

// Takes the response by reference, so it must be awaited while the caller still holds it; the
// readers below own theirs for the whole call.
template <class Record>
asio::awaitable<KivResult<Record>> read_record(platform::http::Response& response) {
  auto body = co_await internal::read_response_body(response);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return orv_kiv_sdk::internal::parse_json<Record>(*body);
}

}  // namespace

asio::awaitable<KivResult<GetFileStatusOutput>> parse_get_file_status(
    platform::http::Response response, RequestInfo info) {
  auto status = co_await read_record<GetFileStatusOutput>(response);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->last_modified) {
    const std::string text = std::move(*status->last_modified);
    // Moving the text out leaves the optional engaged, so it has to be reset for the field to read
    // as absent.
    status->last_modified.reset();
    auto time = orv_kiv_sdk::internal::parse_rfc3339_date(text);
    if (!time) co_return std::unexpected(std::move(time.error()));
    // An empty text parses without error and leaves the time unset.
    status->last_modified_time = *time;
  }
  status->request_info = std::move(info);
  co_return std::move(*status);
}

asio::awaitable<KivResult<DeleteMultiObjectsOutput>> parse_delete_multi_objects(
    platform::http::Response response, RequestInfo info) {
  auto result = co_await read_record<DeleteMultiObjectsOutput>(response);
  if (!result) co_return std::unexpected(std::move(result.error()));
  result->request_info = std::move(info);
  co_return std::move(*result);
}

asio::awaitable<KivResult<GetObjectTaggingOutput>> parse_get_object_tagging(
    platform::http::Response response, RequestInfo info) {
  // Kept in a local until the record exists, which is only after the body has been parsed.
  std::string version_id =
      orv_kiv_sdk::internal::get_header_string(response.headers, "x-kiv-version-id");
  auto tagging = co_await read_record<GetObjectTaggingOutput>(response);
  if (!tagging) co_return std::unexpected(std::move(tagging.error()));
  tagging->request_info = std::move(info);
  tagging->version_id = std::move(version_id);
  co_return std::move(*tagging);
}

}  // namespace orv_kiv_sdk::asynchronous::object
