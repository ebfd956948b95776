// The header and query groups that several request builders share: entity
// headers, ACL, encryption, customer keys, storage class, conditions, response
// overrides, document processing, copy source and part number. Each group's
// fields form a record that the input records inherit, so one step serves
// every input that has the group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kiv_sdk/constant.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"

namespace orv_kiv_sdk {

enum class DocSrcType : std::uint8_t { Doc = 0, Docx = 1, Ppt = 2, Pptx = 3, Xls = 4, Xlsx = 5 };
enum class DocDstType : std::uint8_t { Pdf = 0, Html = 1, Png = 2, Jpg = 3 };

struct HttpHeaderFields {
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::optional<UtcTime> expires;
};

struct AclFields {
  std::optional<CannedAcl> acl;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
};

struct SseFields {
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
};

// A customer-provided encryption key. The key is a secret.
struct SsecFields {
  std::string ssec_algorithm;
  std::string ssec_key;
  std::string ssec_key_md5;
};

struct StorageClassFields {
  std::optional<StorageClass> storage_class;
  std::string website_redirect_location;
};

struct IfConditionFields {
  std::string if_match;
  std::optional<UtcTime> if_modified_since;
  std::string if_none_match;
  std::optional<UtcTime> if_unmodified_since;
};

struct ResponseOverrideFields {
  std::string response_cache_control;
  std::string response_content_disposition;
  std::string response_content_encoding;
  std::string response_content_language;
  std::string response_content_type;
  std::optional<UtcTime> response_expires;
};

struct ProcessFields {
  std::string process;
  std::string save_bucket;
  std::string save_object;
  std::int64_t doc_page = 0;
  std::optional<DocSrcType> doc_src_type;
  std::optional<DocDstType> doc_dst_type;
};

struct CopySourceFields {
  std::string src_bucket;
  std::string src_key;
  std::string src_version_id;
};

// The customer key of a copy source. The key is a secret.
struct CopySourceSsecFields {
  std::string copy_source_ssec_algorithm;
  std::string copy_source_ssec_key;
  std::string copy_source_ssec_key_md5;
};

struct CopySourceIfConditionFields {
  std::string copy_source_if_match;
  std::optional<UtcTime> copy_source_if_modified_since;
  std::string copy_source_if_none_match;
  std::optional<UtcTime> copy_source_if_unmodified_since;
};

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::internal {

// "Content-Length" only from the instance that passes a length (>= 0 is sent).
void set_http_headers(RequestStringMap& header, const HttpHeaderFields& fields,
                      bool disable_encoding_meta, std::optional<std::int64_t> content_length = {});
void set_acl_headers(RequestStringMap& header, const AclFields& fields);
KivResult<void> set_sse_headers(RequestStringMap& header, const SseFields& fields);
// `server_side_encryption` is the input's own encryption text, or empty.
KivResult<void> set_ssec_headers(RequestStringMap& header, const SsecFields& fields,
                                 std::string_view server_side_encryption);
void set_storage_class_headers(RequestStringMap& header, const StorageClassFields& fields);
void set_if_conditions(RequestStringMap& header, const IfConditionFields& fields);
void set_response_overrides(RequestStringMap& query, const ResponseOverrideFields& fields);
void set_process_headers(RequestStringMap& query, const ProcessFields& fields);
KivResult<void> set_copy_source(RequestStringMap& header, const CopySourceFields& fields);
KivResult<void> set_copy_source_ssec_headers(RequestStringMap& header,
                                             const CopySourceSsecFields& fields);
void set_copy_source_if_conditions(RequestStringMap& header,
                                   const CopySourceIfConditionFields& fields);
KivResult<void> set_part_number(RequestStringMap& query, std::string_view upload_id,
                                std::int64_t part_number);

}  // namespace orv_kiv_sdk::internal
