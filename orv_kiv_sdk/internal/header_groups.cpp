/*
 * Copies groups of optional input fields into a request's header or query map, one function per
 * group, so a request builder calls just the groups its input has. Unset dates and enum values
 * leave no entry. Groups that can be invalid return a KivResult, and the encryption and copy
 * source groups finish their checks before the first write, so a refusal there leaves the map as
 * it was. Part number is different, since it handles the upload id before it checks the number.
 */
#include "orv_kiv_sdk/internal/header_groups.h"

#include <fmt/format.h>

#include <array>

#include "orv_kiv_sdk/internal/request_helpers.h"
#include "platform/text/trim.h"
#include "platform/time/rfc2822.h"

namespace orv_kiv_sdk::internal {
namespace {

// Without a date the map stays untouched; with one, an earlier entry of the same name is replaced.
void insert_date(RequestStringMap& map, std::string_view name, const std::optional<UtcTime>& date) {
  if (date) map.insert_or_assign(std::string(name), platform::time::format_http_date(*date));
}

// The enum value is the index, so the table must keep the order of DocSrcType: Pptx is 3 and gives
// "pptx". A value outside 0 to 5 makes at() throw instead of reading past the table.
std::string_view doc_src_text(DocSrcType type) {
  static constexpr std::array<std::string_view, 6> kTexts = {"doc",  "docx", "ppt",
                                                             "pptx", "xls",  "xlsx"};
  return kTexts.at(static_cast<std::size_t>(type));
}

// Indexed like the source table, here by DocDstType: Html is 1 and gives "html". A new enumerator
// needs its text at the same position and a larger array size.
std::string_view doc_dst_text(DocDstType type) {
  static constexpr std::array<std::string_view, 4> kTexts = {"pdf", "html", "png", "jpg"};
  return kTexts.at(static_cast<std::size_t>(type));
}

}  // namespace

void set_http_headers(RequestStringMap& header, const HttpHeaderFields& fields,
                      bool disable_encoding_meta, std::optional<std::int64_t> content_length) {
  // A length of 0 is written as "0", so an empty body still announces its size. An absent or
  // negative length leaves the header out.
  if (content_length && *content_length >= 0) {
    header.insert_or_assign("Content-Length", std::to_string(*content_length));
  }
  insert_non_empty(header, "Cache-Control", fields.cache_control);
  insert_non_empty(header, "Content-Type", fields.content_type);
  insert_non_empty(header, "Content-Language", fields.content_language);
  insert_non_empty(header, "Content-Encoding", fields.content_encoding);
  // Of the entity headers only this one goes through encode_cjk_chars, unless the configuration
  // switches encoding off.
  if (!fields.content_disposition.empty()) {
    header.insert_or_assign("Content-Disposition",
                            disable_encoding_meta ? fields.content_disposition
                                                  : encode_cjk_chars(fields.content_disposition));
  }
  insert_date(header, "Expires", fields.expires);
}

void set_acl_headers(RequestStringMap& header, const AclFields& fields) {
  if (fields.acl) header.insert_or_assign("x-kiv-acl", std::string(to_text(*fields.acl)));
  insert_non_empty(header, "x-kiv-grant-full-control", fields.grant_full_control);
  insert_non_empty(header, "x-kiv-grant-read", fields.grant_read);
  insert_non_empty(header, "x-kiv-grant-read-acp", fields.grant_read_acp);
  insert_non_empty(header, "x-kiv-grant-write", fields.grant_write);
  insert_non_empty(header, "x-kiv-grant-write-acp", fields.grant_write_acp);
}

KivResult<void> set_sse_headers(RequestStringMap& header, const SseFields& fields) {
  const std::string& sse = fields.server_side_encryption;
  // Without an algorithm the whole group is skipped, so a key id set on its own is not sent.
  if (sse.empty()) return {};
  // The comparison is exact, so "KMS" or "aes256" is refused.
  if (sse != "kms" && sse != "AES256") return fail("invalid encryption-decryption algorithm");
  header.insert_or_assign("x-kiv-server-side-encryption", sse);
  insert_non_empty(header, "x-kiv-server-side-encryption-kms-key-id",
                   fields.server_side_encryption_key_id);
  return {};
}

KivResult<void> set_ssec_headers(RequestStringMap& header, const SsecFields& fields,
                                 std::string_view server_side_encryption) {
  // The algorithm switches the group on: a key or MD5 without it is ignored, not reported.
  if (fields.ssec_algorithm.empty()) return {};
  if (fields.ssec_algorithm != "AES256") return fail("invalid encryption-decryption algorithm");
  // An object is encrypted either with the customer's key or by the server's own means. The other
  // setting lives in a separate record, which is why the caller passes it in.
  if (!server_side_encryption.empty()) return fail("both ssec and server side encryption are set");
  if (fields.ssec_key.empty() || fields.ssec_key_md5.empty()) {
    return fail("empty ssec key or ssec key md5");
  }
  // All three values are known to be non-empty here, so the headers go out together or not at all.
  header.insert_or_assign("x-kiv-server-side-encryption-customer-algorithm", fields.ssec_algorithm);
  header.insert_or_assign("x-kiv-server-side-encryption-customer-key", fields.ssec_key);
  header.insert_or_assign("x-kiv-server-side-encryption-customer-key-md5", fields.ssec_key_md5);
  return {};
}

void set_storage_class_headers(RequestStringMap& header, const StorageClassFields& fields) {
  if (fields.storage_class) {
    header.insert_or_assign("x-kiv-storage-class", std::string(to_text(*fields.storage_class)));
  }
  insert_non_empty(header, "x-kiv-website-redirect-location", fields.website_redirect_location);
}

void set_if_conditions(RequestStringMap& header, const IfConditionFields& fields) {
  insert_non_empty(header, "If-Match", fields.if_match);
  insert_date(header, "If-Modified-Since", fields.if_modified_since);
  insert_non_empty(header, "If-None-Match", fields.if_none_match);
  insert_date(header, "If-Unmodified-Since", fields.if_unmodified_since);
}

void set_response_overrides(RequestStringMap& query, const ResponseOverrideFields& fields) {
  insert_non_empty(query, "response-cache-control", fields.response_cache_control);
  // Encoded in every case, as this function takes no switch for it, unlike set_http_headers.
  if (!fields.response_content_disposition.empty()) {
    query.insert_or_assign("response-content-disposition",
                           encode_cjk_chars(fields.response_content_disposition));
  }
  insert_non_empty(query, "response-content-encoding", fields.response_content_encoding);
  insert_non_empty(query, "response-content-language", fields.response_content_language);
  insert_non_empty(query, "response-content-type", fields.response_content_type);
  insert_date(query, "response-expires", fields.response_expires);
}

// Despite the function's name the entries go into the query map, under the same x-kiv- style of
// name that headers use.
void set_process_headers(RequestStringMap& query, const ProcessFields& fields) {
  insert_non_empty(query, "x-kiv-process", fields.process);
  insert_non_empty(query, "x-kiv-save-bucket", fields.save_bucket);
  insert_non_empty(query, "x-kiv-save-object", fields.save_object);
  // The default of 0 means no page was chosen. Negative numbers are left out in the same way,
  // without an error.
  if (fields.doc_page > 0)
    query.insert_or_assign("x-kiv-doc-page", std::to_string(fields.doc_page));
  if (fields.doc_src_type) {
    query.insert_or_assign("x-kiv-doc-src-type", std::string(doc_src_text(*fields.doc_src_type)));
  }
  if (fields.doc_dst_type) {
    query.insert_or_assign("x-kiv-doc-dst-type", std::string(doc_dst_text(*fields.doc_dst_type)));
  }
}

// Builds the source as bucket, slash, encoded key and an optional version: " bkt ", "k" and "v1"
// give "bkt/k?versionId=v1".
KivResult<void> set_copy_source(RequestStringMap& header, const CopySourceFields& fields) {
  if (fields.src_key.empty()) return fail("invalid source object name");
  // Trimmed before the empty test, so a bucket made of blanks alone is refused too.
  const std::string_view bucket = platform::text::trim_whitespace(fields.src_bucket);
  if (bucket.empty()) return fail("invalid source bucket name");
  std::string value = fmt::format("{}/{}", bucket, uri_encode(fields.src_key, "/"));
  // Added after the key has been encoded, so the question mark stays a separator and is not
  // escaped.
  if (!fields.src_version_id.empty()) {
    value += "?versionId=";
    value += fields.src_version_id;
  }
  insert_if_some(header, "x-kiv-copy-source", std::move(value));
  return {};
}

// Mirrors set_ssec_headers for the key that the source object was encrypted with. It takes no
// server-side encryption text, so the setting of the new object does not matter here.
KivResult<void> set_copy_source_ssec_headers(RequestStringMap& header,
                                             const CopySourceSsecFields& fields) {
  if (fields.copy_source_ssec_algorithm.empty()) return {};
  if (fields.copy_source_ssec_algorithm != "AES256") {
    return fail("invalid copy source encryption-decryption algorithm");
  }
  // A chosen algorithm needs both values, and a missing one is reported before any header is
  // written.
  if (fields.copy_source_ssec_key.empty() || fields.copy_source_ssec_key_md5.empty()) {
    return fail("empty copy source ssec key or ssec key md5");
  }
  header.insert_or_assign("x-kiv-copy-source-server-side-encryption-customer-algorithm",
                          fields.copy_source_ssec_algorithm);
  header.insert_or_assign("x-kiv-copy-source-server-side-encryption-customer-key",
                          fields.copy_source_ssec_key);
  header.insert_or_assign("x-kiv-copy-source-server-side-encryption-customer-key-md5",
                          fields.copy_source_ssec_key_md5);
  return {};
}

// These conditions apply to the source object. Their names differ from those of set_if_conditions,
// so both groups fit into one header map.
void set_copy_source_if_conditions(RequestStringMap& header,
                                   const CopySourceIfConditionFields& fields) {
  insert_non_empty(header, "x-kiv-copy-source-if-match", fields.copy_source_if_match);
  insert_date(header, "x-kiv-copy-source-if-modified-since", fields.copy_source_if_modified_since);
  insert_non_empty(header, "x-kiv-copy-source-if-none-match", fields.copy_source_if_none_match);
  insert_date(header, "x-kiv-copy-source-if-unmodified-since",
              fields.copy_source_if_unmodified_since);
}

KivResult<void> set_part_number(RequestStringMap& query, std::string_view upload_id,
                                std::int64_t part_number) {
  // The upload id goes first, so its error wins when both values are bad. If the number is refused
  // afterwards, the query may already hold the upload id, and a caller should not go on using the
  // map.
  if (auto ok = set_upload_id(query, upload_id); !ok) return ok;
  // Only negative numbers are refused here: 0 passes and is written as "0", while -1 is an error.
  if (part_number < 0) return fail("invalid part number");
  query.insert_or_assign("partNumber", std::to_string(part_number));
  return {};
}

}  // namespace orv_kiv_sdk::internal
