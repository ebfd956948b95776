/*
 * Builds the requests that address a bucket rather than one object: two listings sent as GET and a
 * batch delete sent as POST. They start with an empty key; filters and markers travel in the
 * query, while the keys to delete travel in a JSON body. That body is written completely before
 * the request is started, then attach_document adds it with its length and MD5. A writer failure
 * becomes the same client error as in the tagging input.
 */
#include "orv_kiv_sdk/object/list_inputs.h"

#include "orv_kiv_sdk/internal/request_helpers.h"
#include "orv_kiv_sdk/object/change_inputs.h"
#include "platform/json/writer.h"

namespace orv_kiv_sdk {

using internal::insert_non_empty;
using internal::start_request;

namespace {

// Stops at the first writer error, which can leave partial text that the caller must discard.
// Objects keep their list order, and duplicates are written again. Key "a" without a version and
// "b" with version "7" give {"Objects":[{"Key":"a"},{"Key":"b","VersionId":"7"}],"Quiet":false}.
platform::json::Status write_delete_document(platform::json::Writer& w,
                                             const DeleteMultiObjectsInput& input) {
  if (auto s = w.begin_object(); !s) return s;
  if (auto s = w.key("Objects"); !s) return s;
  if (auto s = w.begin_array(); !s) return s;
  for (const auto& object : input.objects) {
    if (auto s = w.begin_object(); !s) return s;
    if (auto s = w.key("Key"); !s) return s;
    if (auto s = w.string(object.key); !s) return s;
    // An empty version omits the member instead of writing an empty string.
    if (!object.version_id.empty()) {
      if (auto s = w.key("VersionId"); !s) return s;
      if (auto s = w.string(object.version_id); !s) return s;
    }
    if (auto s = w.end_object(); !s) return s;
  }
  if (auto s = w.end_array(); !s) return s;
  if (auto s = w.key("Quiet"); !s) return s;
  if (auto s = w.boolean(input.quiet); !s) return s;
  return w.end_object();
}

}  // namespace

KivResult<InputDescription> ListObjectsType2Input::describe(bool is_custom_domain) const {
  return internal::describe_bucket(kOperation, bucket, is_custom_domain);
}

KivResult<DocumentRequest> ListObjectsType2Input::trans(const config::ClientConfig&) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Get, bucket, "");
  if (fsx_list_meta) request.header.insert_or_assign("x-kiv-fsx-listmeta", "v1");
  RequestStringMap query;
  insert_non_empty(query, "prefix", prefix);
  insert_non_empty(query, "delimiter", delimiter);
  insert_non_empty(query, "encoding-type", encoding_type);
  insert_non_empty(query, "start-after", start_after);
  insert_non_empty(query, "continuation-token", continuation_token);
  // Zero is sent as "0"; a negative value sends no limit.
  if (max_keys >= 0) query.insert_or_assign("max-keys", std::to_string(max_keys));
  if (fetch_meta) query.insert_or_assign("fetch-meta", "true");
  // These two entries depend on no field, so an input with nothing but a bucket still sends
  // exactly two.
  query.insert_or_assign("list-type", "2");
  query.insert_or_assign("fetch-owner", "true");
  request.query = std::move(query);
  return request;
}

KivResult<InputDescription> ListObjectVersionsInput::describe(bool is_custom_domain) const {
  return internal::describe_bucket(kOperation, bucket, is_custom_domain);
}

KivResult<DocumentRequest> ListObjectVersionsInput::trans(const config::ClientConfig&) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Get, bucket, "");
  // The valueless "versions" entry marks a version listing and takes the place of "list-type".
  RequestStringMap query{{"versions", ""}};
  insert_non_empty(query, "prefix", prefix);
  insert_non_empty(query, "delimiter", delimiter);
  insert_non_empty(query, "encoding-type", encoding_type);
  insert_non_empty(query, "key-marker", key_marker);
  insert_non_empty(query, "version-id-marker", version_id_marker);
  if (max_keys >= 0) query.insert_or_assign("max-keys", std::to_string(max_keys));
  if (fetch_meta) query.insert_or_assign("fetch-meta", "true");
  request.query = std::move(query);
  return request;
}

KivResult<InputDescription> DeleteMultiObjectsInput::describe(bool is_custom_domain) const {
  return internal::describe_bucket(kOperation, bucket, is_custom_domain);
}

KivResult<DocumentRequest> DeleteMultiObjectsInput::trans(const config::ClientConfig&) const {
  // Refused before any text is written, so an empty "Objects" list is never sent.
  if (objects.empty()) return fail("empty objects for delete");
  std::string document;
  // The writer fills document in place, so the string must outlive it and may be moved away only
  // after writing has succeeded.
  platform::json::Writer writer(document);
  if (auto written = write_delete_document(writer, *this); !written) {
    return std::unexpected(internal::trans_json_error(written.error().to_string()));
  }
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Post, bucket, "");
  internal::attach_document(request, std::move(document), /*with_md5=*/true);
  RequestStringMap query;
  // Both flags cover the whole batch and go into the query, whereas quiet is part of the document.
  if (recursive) query.insert_or_assign("recursive", "true");
  if (skip_trash) query.insert_or_assign("skipTrash", "true");
  query.insert_or_assign("delete", "");
  request.query = std::move(query);
  return request;
}

}  // namespace orv_kiv_sdk
