/*
 * Turns input structs for operations on a single object into a description or a DocumentRequest. A
 * trans call starts the request from operation name, method, bucket and key, then fills in
 * headers, metadata, query and, for tagging, a JSON body. The calls are const, so one input can be
 * translated, edited and translated again. Text that is empty, optionals that are unset and flags
 * that are false add no entry. A failed check returns an error in place of the request. The two
 * helpers at the end, which attach a JSON body and report a failed one, also serve the batch
 * delete input.
 */
#include "orv_kiv_sdk/object/change_inputs.h"

#include "orv_kiv_sdk/internal/config_flags.h"
#include "orv_kiv_sdk/internal/request_helpers.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/md5.h"

namespace orv_kiv_sdk {

using internal::insert_non_empty;
using internal::start_request;

// Having no default label lets a compiler warn when a new enumerator has no case here. The texts
// are literals, so the returned view stays valid for the whole run.
std::string_view metadata_directive_text(MetadataDirective directive) {
  switch (directive) {
    case MetadataDirective::COPY:
      return "COPY";
    case MetadataDirective::REPLACE:
      return "REPLACE";
    case MetadataDirective::REPLACE_NEW:
      return "REPLACE_NEW";
  }
  // Reached when the value matches no enumerator, for example one cast from 7. Without it such a
  // call would run off the end of the function, which is undefined behaviour.
  return "COPY";
}

// A value other than REPLACE gives "COPY", even one outside the enumerators.
std::string_view tagging_directive_text(TaggingDirective directive) {
  return directive == TaggingDirective::REPLACE ? "REPLACE" : "COPY";
}

// The source names are moved in unchecked: an empty src_key is accepted here and makes trans fail
// later.
CopyObjectInput CopyObjectInput::make(std::string bucket, std::string key, std::string src_bucket,
                                      std::string src_key) {
  auto input = internal::make_object_input<CopyObjectInput>(std::move(bucket), std::move(key));
  input.src_bucket = std::move(src_bucket);
  input.src_key = std::move(src_key);
  return input;
}

// Describes the destination pair; the source bucket and key play no part.
KivResult<InputDescription> CopyObjectInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

// Steps that can fail are wrapped in ORV_KIV_TRY, which returns their error at once, so their
// order decides what a caller sees when several fields are bad: copy source, then server-side
// encryption, then the customer key, then the customer key of the source. An empty src_key
// together with a bad algorithm reports "invalid source object name".
KivResult<DocumentRequest> CopyObjectInput::trans(const config::ClientConfig& config) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Put, bucket, key);
  auto& header = request.header;
  ORV_KIV_TRY(internal::set_copy_source(header, *this));
  internal::set_copy_source_if_conditions(header, *this);
  internal::set_http_headers(header, *this, internal::disable_encoding_meta(config));
  ORV_KIV_TRY(internal::set_sse_headers(header, *this));
  ORV_KIV_TRY(internal::set_ssec_headers(header, *this, server_side_encryption));
  ORV_KIV_TRY(internal::set_copy_source_ssec_headers(header, *this));
  internal::set_acl_headers(header, *this);
  // Metadata stays in request.meta, apart from the header map, but must use the same encoding flag
  // as the HTTP headers above.
  request.meta = internal::build_meta_headers(meta, internal::disable_encoding_meta(config));
  internal::set_storage_class_headers(header, *this);
  if (metadata_directive) {
    header.insert_or_assign("x-kiv-metadata-directive",
                            std::string(metadata_directive_text(*metadata_directive)));
  }
  if (forbid_overwrite) header.insert_or_assign("x-kiv-forbid-overwrite", "true");
  if (traffic_limit > 0)
    header.insert_or_assign("x-kiv-traffic-limit", std::to_string(traffic_limit));
  insert_non_empty(header, "If-Match", if_match);
  insert_non_empty(header, "If-None-Match", if_none_match);
  // The directive is read only inside this block, so REPLACE with an empty tagging sends neither
  // header.
  if (!tagging.empty()) {
    if (tagging_directive) {
      header.insert_or_assign("x-kiv-tagging-directive",
                              std::string(tagging_directive_text(*tagging_directive)));
    }
    header.insert_or_assign("x-kiv-tagging", tagging);
  }
  // Zero is a real value and goes out as "0"; the default of -1 leaves the header out.
  if (object_expires >= 0) {
    header.insert_or_assign("x-kiv-object-expires", std::to_string(object_expires));
  }
  return request;
}

KivResult<InputDescription> RenameObjectInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

// The request addresses the old key and carries the new one in its query, so an empty new_key is
// refused before a request is started.
KivResult<DocumentRequest> RenameObjectInput::trans(const config::ClientConfig&) const {
  if (new_key.empty()) return fail("empty new key");
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Put, bucket, key);
  if (recursive_mkdir) request.header.insert_or_assign("x-kiv-recursive-mkdir", "true");
  if (forbid_overwrite) request.header.insert_or_assign("x-kiv-forbid-overwrite", "true");
  insert_non_empty(request.header, "x-kiv-notification-custom-parameters",
                   notification_custom_parameters);
  // The valueless "rename" entry marks the operation. The new key is stored as given: "b/c d" is
  // not encoded at this stage.
  request.query = RequestStringMap{{"rename", ""}, {"name", new_key}};
  return request;
}

KivResult<InputDescription> DeleteObjectInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<DocumentRequest> DeleteObjectInput::trans(const config::ClientConfig&) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Delete, bucket, key);
  insert_non_empty(request.header, "If-Match", if_match);
  RequestStringMap query;
  insert_non_empty(query, "versionId", version_id);
  if (recursive) query.insert_or_assign("recursive", "true");
  if (skip_trash) query.insert_or_assign("skipTrash", "true");
  // Assigned even when nothing was inserted, so the request then holds an empty map rather than no
  // query.
  request.query = std::move(query);
  return request;
}

SetObjectMetaInput SetObjectMetaInput::make(std::string bucket, std::string key) {
  return internal::make_object_input<SetObjectMetaInput>(std::move(bucket), std::move(key));
}

KivResult<InputDescription> SetObjectMetaInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

// Shares the header and metadata helpers with the copy, but has no step that can fail on its
// fields.
KivResult<DocumentRequest> SetObjectMetaInput::trans(const config::ClientConfig& config) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Post, bucket, key);
  internal::set_http_headers(request.header, *this, internal::disable_encoding_meta(config));
  request.meta = internal::build_meta_headers(meta, internal::disable_encoding_meta(config));
  if (metadata_directive) {
    request.header.insert_or_assign("x-kiv-metadata-directive",
                                    std::string(metadata_directive_text(*metadata_directive)));
  }
  // The valueless "metadata" entry names the sub-operation and is present with or without a
  // version.
  RequestStringMap query{{"metadata", ""}};
  insert_non_empty(query, "versionId", version_id);
  request.query = std::move(query);
  return request;
}

KivResult<InputDescription> PutObjectTaggingInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

// Serializes the tags before starting the request, so tags that JSON cannot carry end the call
// with nothing half built.
KivResult<DocumentRequest> PutObjectTaggingInput::trans(const config::ClientConfig&) const {
  // The outer object is written by hand around what serialize appends. An empty tag set adds {}
  // and the closing brace follows, which makes {"TagSet":{}}.
  std::string document = R"({"TagSet":)";
  if (auto written = tag_set.serialize(document); !written) {
    return std::unexpected(internal::trans_json_error(written.error()));
  }
  document += '}';
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Put, bucket, key);
  RequestStringMap query{{"tagging", ""}};
  insert_non_empty(query, "versionId", version_id);
  request.query = std::move(query);
  internal::attach_document(request, std::move(document), /*with_md5=*/true);
  return request;
}

KivResult<InputDescription> DeleteObjectTaggingInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

// Uses the same "tagging" marker as the put; the method sets the two apart, and no body is
// attached.
KivResult<DocumentRequest> DeleteObjectTaggingInput::trans(const config::ClientConfig&) const {
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Delete, bucket, key);
  RequestStringMap query{{"tagging", ""}};
  insert_non_empty(query, "versionId", version_id);
  request.query = std::move(query);
  return request;
}

// An empty target_key is accepted here and refused by trans.
PutSymlinkInput PutSymlinkInput::make(std::string bucket, std::string key, std::string target_key) {
  auto input = internal::make_object_input<PutSymlinkInput>(std::move(bucket), std::move(key));
  input.symlink_target_key = std::move(target_key);
  return input;
}

KivResult<InputDescription> PutSymlinkInput::describe(bool is_custom_domain) const {
  return internal::describe_object(kOperation, bucket, key, is_custom_domain);
}

KivResult<DocumentRequest> PutSymlinkInput::trans(const config::ClientConfig& config) const {
  if (symlink_target_key.empty()) return fail("empty symlink target key");
  auto request = start_request<DocumentBody>(kOperation, HttpMethod::Put, bucket, key);
  auto& header = request.header;
  internal::set_http_headers(header, *this, internal::disable_encoding_meta(config));
  internal::set_acl_headers(header, *this);
  request.meta = internal::build_meta_headers(meta, internal::disable_encoding_meta(config));
  if (storage_class) {
    header.insert_or_assign("x-kiv-storage-class", std::string(to_text(*storage_class)));
  }
  if (forbid_overwrite) header.insert_or_assign("x-kiv-forbid-overwrite", "true");
  insert_non_empty(header, "x-kiv-tagging", tagging);
  // The slash is passed as a character to keep, so path separators survive while a blank is
  // escaped: "dir/a b" becomes "dir/a%20b". The target bucket below is inserted as given.
  header.insert_or_assign("x-kiv-symlink-target", internal::uri_encode(symlink_target_key, "/"));
  insert_non_empty(header, "x-kiv-symlink-bucket", symlink_target_bucket);
  request.query = RequestStringMap{{"symlink", ""}};
  return request;
}

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::internal {

// Takes the document by value so that a caller can move it in and the body can take it over.
void attach_document(DocumentRequest& request, std::string document, bool with_md5) {
  // Digest and length must both be read before the move into the body; taken afterwards they would
  // describe a moved-from string.
  if (with_md5) {
    request.header.insert_or_assign(
        "Content-MD5", platform::crypto::base64_encode(platform::crypto::md5(document)));
  }
  // The size counts bytes, not characters: a two-byte UTF-8 letter adds 2.
  request.header.insert_or_assign("Content-Length", std::to_string(document.size()));
  request.body = platform::bytes::Bytes::from_string(std::move(document));
}

// The message is fixed and the encoder's own words go into the cause, so callers can match on the
// first and still see the detail. The text is copied, so the argument may be a temporary.
KivError trans_json_error(std::string_view encoder_message) {
  return KivError::client_error_with_cause("trans json error", KivErrorCauseKind::JsonError,
                                           std::string(encoder_message));
}

}  // namespace orv_kiv_sdk::internal
