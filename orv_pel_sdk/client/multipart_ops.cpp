// The multipart requests of PelClient: initiation, completion, abort and the
// service-side copy of a part.
#include "orv_pel_sdk/client/pel_client.h"
#include "orv_pel_sdk/content_type.h"
#include "orv_pel_sdk/file.h"

namespace orv_pel_sdk {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// The service may leave out where the file is; the request says it.
template <class Output>
void fill_location(Output& out, const std::string& instance_id, const std::string& space_id,
                   const std::string& path) {
  // A value the service did send wins; the request's own value goes in only where the answer left
  // the field empty.
  if (out.instance_id.empty()) out.instance_id = instance_id;
  if (out.space_id.empty()) out.space_id = space_id;
  if (out.file_path.empty()) out.file_path = path;
}

}  // namespace

asio::awaitable<PelResult<InitiateMultipartUploadOutput>> PelClient::initiate_multipart_upload(
    std::string instance_id, std::string space_id, std::string path,
    InitiateMultipartUploadInput input) {
  // The guess has to be made before input.serialize() below, since the serialized document is what
  // gets sent. A type the caller set is kept, and with auto_content_type off an absent type stays
  // absent.
  if (!input.content_type && config_.auto_content_type)
    input.content_type = guess_content_type(path);
  // The action suffix joins the last segment of the file path: "a/b.txt" ends as
  // "/files/a/b.txt:initiateMultipart" in the raw form. It is added after the file path has been
  // encoded, so its colon is sent as it stands.
  auto target = file_path(instance_id, space_id, path, ":initiateMultipart");
  if (!target) co_return std::unexpected(target.error());
  auto request = json_request("POST", std::move(*target), input.serialize());
  if (!request) co_return std::unexpected(request.error());
  auto out = co_await json_call<InitiateMultipartUploadOutput>(*this, std::move(*request));
  // The three strings are still whole here because file_path only viewed them. Moving them into an
  // earlier call would leave nothing to fill in.
  if (out) fill_location(*out, instance_id, space_id, path);
  co_return out;
}

asio::awaitable<PelResult<CompleteMultipartUploadOutput>> PelClient::complete_multipart_upload(
    std::string instance_id, std::string space_id, std::string path,
    CompleteMultipartUploadInput input, bool forbid_overwrite,
    std::optional<std::string> if_match) {
  http::Headers conditions;
  // The conditions are gathered before a request exists, so a pair that cannot be applied ends the
  // call before anything is serialized or sent.
  if (auto ok = file::apply_write_conditions(conditions, forbid_overwrite, if_match); !ok) {
    co_return std::unexpected(PelSdkError::client(ok.error()));
  }
  auto target = file_path(instance_id, space_id, path, ":completeMultipart");
  if (!target) co_return std::unexpected(target.error());
  auto request = json_request("POST", std::move(*target), input.serialize());
  if (!request) co_return std::unexpected(request.error());
  // This replaces the request's whole header list instead of adding to it, so a further header has
  // to be set after this line.
  request->headers = std::move(conditions);
  auto out = co_await json_call<CompleteMultipartUploadOutput>(*this, std::move(*request));
  if (out) fill_location(*out, instance_id, space_id, path);
  co_return out;
}

asio::awaitable<PelResult<AbortMultipartUploadOutput>> PelClient::abort_multipart_upload(
    std::string instance_id, std::string space_id, std::string path, std::string upload_id) {
  auto target = file_path(instance_id, space_id, path, ":abortMultipart");
  if (!target) co_return std::unexpected(target.error());
  PelRequest request;
  request.method = "DELETE";
  request.path = std::move(*target);
  // The request has no JSON document, so the upload id travels in the query, where send_attempt
  // form-encodes it.
  request.query = QueryPairs{{"uploadId", std::move(upload_id)}};
  co_return co_await json_call<AbortMultipartUploadOutput>(*this, std::move(request));
}

asio::awaitable<PelResult<UploadPartCopyOutput>> PelClient::upload_part_copy(
    std::string instance_id, std::string space_id, std::string path, std::string upload_id,
    std::int32_t part_number, UploadPartCopyInput input,
    std::optional<std::string> copy_source_if_match) {
  // The value is checked here because it is copied into a header below exactly as the caller gave
  // it.
  if (copy_source_if_match && !http::is_valid_header_value(*copy_source_if_match)) {
    co_return std::unexpected(
        PelSdkError::client("invalid copy-source-if-match header: failed to parse header value"));
  }
  auto target = file_path(instance_id, space_id, path, ":uploadPartCopy");
  if (!target) co_return std::unexpected(target.error());
  auto request = json_request("PUT", std::move(*target), input.serialize());
  if (!request) co_return std::unexpected(request.error());
  // Upload id "u1" with part 3 is sent as "?uploadId=u1&partNumber=3"; the JSON body holds only
  // what the input serializes.
  request->query =
      QueryPairs{{"uploadId", std::move(upload_id)}, {"partNumber", std::to_string(part_number)}};
  if (copy_source_if_match)
    request->headers.emplace_back("x-pel-copy-source-if-match", *copy_source_if_match);
  auto out = co_await json_call<UploadPartCopyOutput>(*this, std::move(*request));
  if (!out) co_return out;
  // An answer that decoded well can still fail here: the error of require_etag then takes its
  // place, so a caller who gets a record knows that this check passed.
  if (auto ok = require_etag(*out); !ok) co_return std::unexpected(ok.error());
  co_return out;
}

}  // namespace orv_pel_sdk
