// Per-request option records that travel from the JNI layer through the core to
// the backends: how an object is written, its HTTP metadata, server-side
// encryption, and the options of folder deletes and path renames.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "orv_kiv_sdk/error.h"
#include "platform/time/utc_time.h"

namespace kivnativeclient_core {

// Encryption with a key the caller provides: the key and the key's MD5, as the
// request headers carry them.
struct SseCustomize {
  std::string key;
  std::string key_md5;
  bool operator==(const SseCustomize&) const = default;
};
// Encryption with a key kept by the service's key-management system.
struct SseKms {
  std::string key_id;
  bool operator==(const SseKms&) const = default;
};
// Encryption with keys the service manages itself.
struct SseKiv {
  bool operator==(const SseKiv&) const = default;
};
// No encryption is an absent std::optional<Sse>.
using Sse = std::variant<SseCustomize, SseKms, SseKiv>;

enum class MetadataDirective : std::uint8_t { Copy = 0, Replace = 1, ReplaceNew = 2 };

// "COPY", "REPLACE", "REPLACE_NEW".
std::string_view to_text(MetadataDirective directive);
// Exact, case-sensitive match of those texts.
std::optional<MetadataDirective> metadata_directive_from_text(std::string_view text);

// The existence check of a directory creation.
enum class CheckExistsMode : std::uint8_t { None = 0, Forbid = 1, Skip = 2 };

// Refuses any other number with "checkExistsMode must be 0 (None), 1 (Forbid), or 2 (Skip)".
KivResult<CheckExistsMode> check_exists_mode_from_number(std::int64_t number);

struct WriteOptions {
  std::optional<std::string> content_type;
  // A storage-class name ("STANDARD", ...); the adapters parse it.
  std::optional<std::string> storage_class;
  // Write only when the current object's etag equals this one.
  std::optional<std::string> if_match;
  std::optional<std::string> website_redirect_location;
  // A canned-ACL name ("private", ...); the adapters parse it.
  std::optional<std::string> canned_acl;
  std::optional<Sse> sse;
  // Part size of a write stream opened with these options.
  std::optional<std::int64_t> write_part_size;
  bool forbid_overwrite = false;

  // Each setter replaces the field; an absent value clears it.
  void set_content_type(std::optional<std::string> value) { content_type = std::move(value); }
  void set_storage_class(std::optional<std::string> value) { storage_class = std::move(value); }
  void set_if_match(std::optional<std::string> value) { if_match = std::move(value); }
  void set_website_redirect_location(std::optional<std::string> value) {
    website_redirect_location = std::move(value);
  }
  void set_canned_acl(std::optional<std::string> value) { canned_acl = std::move(value); }
  void set_sse(std::optional<Sse> value) { sse = std::move(value); }

  WriteOptions clone() const { return *this; }
  bool operator==(const WriteOptions&) const = default;
};

struct ObjectMeta {
  // An empty text means "not given".
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  // User metadata, key to value.
  std::map<std::string, std::string> meta;
  std::optional<platform::time::UtcTime> expires;
  // How a copy or a metadata update treats the existing metadata.
  std::optional<MetadataDirective> metadata_directive;

  void set_cache_control(std::string value) { cache_control = std::move(value); }
  void set_content_disposition(std::string value) { content_disposition = std::move(value); }
  void set_content_encoding(std::string value) { content_encoding = std::move(value); }
  void set_content_language(std::string value) { content_language = std::move(value); }
  void set_content_type(std::string value) { content_type = std::move(value); }
  void set_meta(std::map<std::string, std::string> value) { meta = std::move(value); }

  static ObjectMeta default_value() { return {}; }
  ObjectMeta clone() const { return *this; }
  bool operator==(const ObjectMeta&) const = default;
};

// Tuning of folder deletes; the defaults are those of default_value().
struct DeleteOptions {
  std::int64_t delete_all_batch_size = 100;
  std::int64_t native_retry_count = 3;
  std::int64_t retry_interval_millis = 1000;
  std::int64_t delete_list_max_keys = 1000;
  // Service error codes whose failed keys are retried.
  std::set<std::string> native_retryable_codes = default_retryable_codes();

  static std::set<std::string> default_retryable_codes();
  static DeleteOptions default_value() { return {}; }
  void set_retryable_codes(std::set<std::string> codes) {
    native_retryable_codes = std::move(codes);
  }
  bool operator==(const DeleteOptions&) const = default;
};

// Options of the folder-delete, delete-object and rename-path entries. An absent
// PathOptions means no canned ACL, no delete options and no rebuild.
struct PathOptions {
  // Canned ACL of folder markers an operation recreates.
  std::optional<std::string> canned_acl;
  std::optional<DeleteOptions> delete_options;
  // Recreate the markers of the parent folders after a successful delete.
  bool rebuild_parent = false;

  void set_canned_acl(std::optional<std::string> value) { canned_acl = std::move(value); }
  void set_delete_options(std::optional<DeleteOptions> value) { delete_options = std::move(value); }
  bool operator==(const PathOptions&) const = default;
};

struct RenameOptions {
  std::optional<std::string> canned_acl;
  std::optional<Sse> sse;
  // Customer key with which the source is read when it is copied.
  std::optional<Sse> src_sse;
  std::optional<DeleteOptions> delete_options;
  bool keep_source_properties = false;
  bool recursive_mkdir = false;
  bool forbid_overwrite = false;
  bool rebuild_parent = false;

  void set_canned_acl(std::optional<std::string> value) { canned_acl = std::move(value); }
  void set_delete_options(std::optional<DeleteOptions> value) { delete_options = std::move(value); }
  bool operator==(const RenameOptions&) const = default;
};

}  // namespace kivnativeclient_core
