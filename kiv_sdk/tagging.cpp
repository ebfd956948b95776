/*
 * Builds the requests that read, replace and delete an object's tags, and parses the answer to a
 * read. All three requests share one query builder, which marks them as tagging calls and adds the
 * version if there is one. Replacing first checks the tags and then writes them as a JSON body, so
 * it can fail before a request exists; the other two cannot.
 */
#include "kiv_sdk/tagging.h"

#include "kiv_sdk/body_reader.h"
#include "kiv_sdk/object_output.h"
#include "platform/http/body.h"
#include "platform/json/writer.h"

namespace kiv_sdk {

TranslatedRequest GetObjectTaggingInput::trans() const {
  TranslatedRequest request{.operation = "GetObjectTagging", .method = Method::Get, .key = key};
  request.headers = headers;
  request.query = object::tagging_query(version_id);
  return request;
}

TranslatedRequest DeleteObjectTaggingInput::trans() const {
  TranslatedRequest request{
      .operation = "DeleteObjectTagging", .method = Method::Delete, .key = key};
  request.headers = headers;
  request.query = object::tagging_query(version_id);
  return request;
}

KivResult<TranslatedRequest> PutObjectTaggingInput::trans() const {
  // Runs before serializing, so a tag without a key yields an error and no request.
  if (auto checked = object::check_tags(tag_set.tags); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto document = object::tag_document(tag_set);
  if (!document) return std::unexpected(std::move(document.error()));
  TranslatedRequest request{.operation = "PutObjectTagging", .method = Method::Put, .key = key};
  request.headers = headers;
  // Replaces a caller's value under the same name with the real body length. The size must be read
  // here, before the document is moved into the body below.
  request.headers.insert_or_assign("Content-Length", std::to_string(document->size()));
  request.headers.insert_or_assign("Content-Type", "application/json");
  request.body =
      platform::http::buffers_body({platform::bytes::Bytes::from_string(std::move(*document))});
  request.query = object::tagging_query(version_id);
  return request;
}

boost::asio::awaitable<KivResult<GetObjectTaggingOutput>> GetObjectTaggingOutput::parse(
    TranslatedRequest, platform::http::Response response, internal::ResponseHead head) {
  GetObjectTaggingOutput out;
  // Read before the response is moved into the body reader on the next line.
  out.version_id = internal::header_string(response.headers, "x-kiv-version-id");
  auto body = co_await internal::read_response_body(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto payload = internal::parse_json_body<TagSetPayload>(*body, TagSetPayload::from_json);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  out.tag_set = std::move(payload->tag_set);
  out.request_info = std::move(head.info);
  co_return out;
}

}  // namespace kiv_sdk

namespace kiv_sdk::object {

StringMap tagging_query(const std::string& version_id) {
  StringMap query{{"tagging", ""}};
  // An empty version is left out rather than sent as an empty value.
  if (!version_id.empty()) query.insert_or_assign("versionId", version_id);
  return query;
}

// Stops at the first tag with an empty key; an empty list passes.
KivResult<void> check_tags(const std::vector<Tag>& tags) {
  for (const Tag& tag : tags) {
    if (tag.key.empty()) return orv_kiv_sdk::fail("object tag key cannot be empty");
  }
  return {};
}

KivResult<std::string> tag_document(const TagSet& tag_set) {
  std::string out;
  platform::json::Writer w(out);
  // Each step runs only if the one before it succeeded, so the first error is the one reported.
  auto written = w.begin_object();
  if (written) written = w.key("tagSet");
  if (written) written = tag_set.serialize(w);
  if (written) written = w.end_object();
  if (!written) {
    return std::unexpected(KivError::client_error_with_cause(
        "serialize object tags error", orv_kiv_sdk::KivErrorCauseKind::JsonError,
        written.error().to_string()));
  }
  return out;
}

}  // namespace kiv_sdk::object
