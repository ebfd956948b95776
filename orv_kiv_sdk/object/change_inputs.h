// Inputs of the operations that change an object without sending its data:
// copy, rename, delete, set metadata, put and delete tagging, put symlink.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/config.h"
#include "orv_kiv_sdk/constant.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/describe.h"
#include "orv_kiv_sdk/internal/header_groups.h"
#include "orv_kiv_sdk/internal/http_request.h"

namespace orv_kiv_sdk {

// The inputs hold this in an optional: an unset directive sends no header, while an explicit COPY
// sends "COPY".
enum class MetadataDirective : std::uint8_t { COPY = 0, REPLACE = 1, REPLACE_NEW = 2 };
// Has an effect in a copy only together with a non-empty tagging.
enum class TaggingDirective : std::uint8_t { COPY = 0, REPLACE = 1 };

// The text equals the enumerator's name, and COPY is the fallback for an unknown value.
std::string_view metadata_directive_text(MetadataDirective directive);
std::string_view tagging_directive_text(TaggingDirective directive);

// The bases are groups of fields, and trans passes *this to a helper for each header group. A
// group added here therefore needs its own call in trans, or its fields are silently not sent. The
// customer key for the source and the one for the destination are separate groups.
struct CopyObjectInput : ObjectInputBase,
                         CopySourceFields,
                         CopySourceIfConditionFields,
                         CopySourceSsecFields,
                         HttpHeaderFields,
                         SseFields,
                         SsecFields,
                         AclFields,
                         StorageClassFields {
  // Used by both describe and trans, so the two name the operation alike.
  static constexpr std::string_view kOperation = "CopyObject";

  // Keys are given without the prefix: "k" is sent as "x-kiv-meta-k".
  std::map<std::string, std::string> meta;
  std::optional<MetadataDirective> metadata_directive;
  bool forbid_overwrite = false;
  // Sent when above zero; zero and negative values add no header.
  std::int64_t traffic_limit = 0;
  std::string if_match;       // condition on the destination
  std::string if_none_match;  // condition on the destination
  // Copied into the header unchanged, for example "a=1".
  std::string tagging;
  std::optional<TaggingDirective> tagging_directive;
  // Negative means unset, because zero is sent.
  std::int64_t object_expires = -1;

  static CopyObjectInput make(std::string bucket, std::string key, std::string src_bucket,
                              std::string src_key);

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

// The old name is the key of the base and the new one is new_key. Both lie in the same bucket,
// since the request has no place for a second one.
struct RenameObjectInput : ObjectInputBase {
  static constexpr std::string_view kOperation = "RenameObject";

  // Required: trans fails with "empty new key" without it.
  std::string new_key;
  bool recursive_mkdir = false;
  bool forbid_overwrite = false;
  std::string notification_custom_parameters;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

// The condition if_match travels as a header, whereas the version and both flags travel as query
// entries.
struct DeleteObjectInput : ObjectInputBase {
  static constexpr std::string_view kOperation = "DeleteObject";

  std::string version_id;
  std::string if_match;
  bool recursive = false;
  bool skip_trash = false;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

// Sent as a POST without a body: the new values are carried by headers and metadata.
struct SetObjectMetaInput : ObjectInputBase, HttpHeaderFields {
  static constexpr std::string_view kOperation = "SetObjectMeta";

  std::string version_id;
  std::map<std::string, std::string> meta;
  std::optional<MetadataDirective> metadata_directive;

  static SetObjectMetaInput make(std::string bucket, std::string key);

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

// The one input in this group that sends a body. An empty tag_set is not refused.
struct PutObjectTaggingInput : ObjectInputBase {
  static constexpr std::string_view kOperation = "PutObjectTagging";

  std::string version_id;
  TagSet tag_set;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

struct DeleteObjectTaggingInput : ObjectInputBase {
  static constexpr std::string_view kOperation = "DeleteObjectTagging";

  std::string version_id;

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

// A non-empty symlink_target_key is the one thing trans insists on. The storage class is a member
// of its own here, not a base group as in the copy, so trans writes that header itself.
struct PutSymlinkInput : ObjectInputBase, HttpHeaderFields, AclFields {
  static constexpr std::string_view kOperation = "PutSymlink";

  // Held unencoded; trans escapes it, so a key encoded beforehand would be escaped twice.
  std::string symlink_target_key;
  std::string symlink_target_bucket;  // empty: the same bucket
  std::optional<StorageClass> storage_class;
  bool forbid_overwrite = false;
  std::string tagging;
  std::map<std::string, std::string> meta;

  static PutSymlinkInput make(std::string bucket, std::string key, std::string target_key);

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<DocumentRequest> trans(const config::ClientConfig& config) const;
};

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::internal {

// A JSON request document as the body of a document-kind request with its
// "Content-Length" and, when asked, its "Content-MD5" (Base64 of the MD5 digest).
void attach_document(DocumentRequest& request, std::string document, bool with_md5);

// The client error of a JSON document that cannot be written.
KivError trans_json_error(std::string_view encoder_message);

}  // namespace orv_kiv_sdk::internal
