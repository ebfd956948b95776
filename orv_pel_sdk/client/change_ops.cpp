// The requests of PelClient that change a stored file or folder: deletes,
// copy, renames and metadata.
#include <fmt/format.h>

#include "orv_pel_sdk/client/pel_client.h"

namespace orv_pel_sdk {

namespace asio = boost::asio;
namespace http = platform::http;

// Takes the result of serialize() directly, so a document that failed to serialize becomes a
// PelSdkError before anything is sent. Headers, query and content length keep their defaults, and
// a caller that needs more adds it to the returned request.
PelResult<PelRequest> json_request(std::string method, RequestPath path,
                                   platform::json::Result<std::string> document) {
  if (!document) return std::unexpected(PelSdkError::json(std::move(document.error())));
  PelRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = UploadBody{UploadBody::Json{std::move(*document)}};
  return request;
}

namespace {

// A header value the request can carry, or the SDK's client error naming it.
PelResult<void> check_header_value(const std::optional<std::string>& value, std::string_view name) {
  // An absent value passes, so callers can check an optional header without testing for it first.
  if (!value || http::is_valid_header_value(*value)) return {};
  return std::unexpected(
      PelSdkError::client(fmt::format("invalid {} header: failed to parse header value", name)));
}

}  // namespace

// Takes everything it reports from the response status and headers, and does not decode a body.
// The condition and the path are both checked before the request goes out, so either failure
// returns without a call to the server.
asio::awaitable<PelResult<DeleteFileOutput>> PelClient::delete_file(
    std::string instance_id, std::string space_id, std::string path,
    std::optional<std::string> if_match) {
  if (auto ok = check_header_value(if_match, "if-match"); !ok)
    co_return std::unexpected(ok.error());
  auto target = file_path(instance_id, space_id, path);
  if (!target) co_return std::unexpected(target.error());
  http::Headers headers;
  if (if_match) headers.emplace_back("if-match", *if_match);
  std::string method = "DELETE";
  auto response = co_await execute_checked(std::move(method), std::move(*target), std::nullopt,
                                           std::move(headers));
  if (!response) co_return std::unexpected(response.error());
  DeleteFileOutput out;
  out.info = client::response_info(static_cast<std::uint16_t>(response->status), response->headers);
  // The version stays unset when the header is absent, so a caller can tell a missing version from
  // an empty one.
  if (auto it = out.info.headers.find("x-pel-version-id"); it != out.info.headers.end())
    out.version_id = it->second;
  // A header that is present with a value other than exactly "true" sets the marker to false, and
  // an absent header leaves the field at its default.
  if (auto it = out.info.headers.find("x-pel-delete-marker"); it != out.info.headers.end()) {
    out.delete_marker = it->second == "true";
  }
  co_return out;
}

// Leaves request.body at its default, a Json without a document, which means that no body is sent.
asio::awaitable<PelResult<DeleteFolderOutput>> PelClient::delete_folder(std::string instance_id,
                                                                        std::string space_id,
                                                                        std::string path) {
  auto target = folder_path(instance_id, space_id, path);
  if (!target) co_return std::unexpected(target.error());
  PelRequest request;
  request.method = "DELETE";
  request.path = std::move(*target);
  co_return co_await json_call<DeleteFolderOutput>(*this, std::move(request));
}

// The only operation here that looks at the decoded answer once more: after json_call succeeds,
// check_status can still turn the record into an error. Dropping that step would hand such an
// answer to the caller as a finished copy.
asio::awaitable<PelResult<CopyFileOutput>> PelClient::copy_file(
    std::string instance_id, std::string space_id, std::string path, CopyFileInput to,
    std::optional<std::string> copy_source_if_match) {
  // The error names the header as "copy-source-if-match", while the request below carries it with
  // the "x-pel-" prefix.
  if (auto ok = check_header_value(copy_source_if_match, "copy-source-if-match"); !ok) {
    co_return std::unexpected(ok.error());
  }
  auto target = file_path(instance_id, space_id, path, ":copy");
  if (!target) co_return std::unexpected(target.error());
  auto request = json_request("POST", std::move(*target), to.serialize());
  if (!request) co_return std::unexpected(request.error());
  // Added after json_request, which builds a request without headers.
  if (copy_source_if_match)
    request->headers.emplace_back("x-pel-copy-source-if-match", *copy_source_if_match);
  auto out = co_await json_call<CopyFileOutput>(*this, std::move(*request));
  // A failed call already has this function's return type, so it is returned unchanged, and
  // check_status runs only on a record that exists.
  if (!out) co_return out;
  if (auto ok = check_status(*out); !ok) co_return std::unexpected(ok.error());
  co_return out;
}

// The source file is in the path, with ":rename" to select the operation, and the target is in the
// JSON document. Serialization runs only after the path has been accepted, so a bad path is the
// error reported when both are wrong.
asio::awaitable<PelResult<RenameFileOutput>> PelClient::rename_file(std::string instance_id,
                                                                    std::string space_id,
                                                                    std::string path,
                                                                    RenameFileInput to) {
  auto target = file_path(instance_id, space_id, path, ":rename");
  if (!target) co_return std::unexpected(target.error());
  auto request = json_request("POST", std::move(*target), to.serialize());
  if (!request) co_return std::unexpected(request.error());
  co_return co_await json_call<RenameFileOutput>(*this, std::move(*request));
}

// Unlike rename_file, it passes no operation suffix to the path: a POST to the folder's path is
// the rename, and delete_folder sends DELETE to a path built the same way.
asio::awaitable<PelResult<RenameFolderOutput>> PelClient::rename_folder(std::string instance_id,
                                                                        std::string space_id,
                                                                        std::string path,
                                                                        RenameFolderInput to) {
  auto target = folder_path(instance_id, space_id, path);
  if (!target) co_return std::unexpected(target.error());
  auto request = json_request("POST", std::move(*target), to.serialize());
  if (!request) co_return std::unexpected(request.error());
  co_return co_await json_call<RenameFolderOutput>(*this, std::move(*request));
}

// The metadata travels in a JSON document and is sent with PUT, whereas put_file sends its
// metadata as headers.
asio::awaitable<PelResult<SetMetaOutput>> PelClient::set_meta(std::string instance_id,
                                                              std::string space_id,
                                                              std::string path, SetMetaInput meta) {
  auto target = file_path(instance_id, space_id, path, ":meta");
  if (!target) co_return std::unexpected(target.error());
  auto request = json_request("PUT", std::move(*target), meta.serialize());
  if (!request) co_return std::unexpected(request.error());
  co_return co_await json_call<SetMetaOutput>(*this, std::move(*request));
}

}  // namespace orv_pel_sdk
