// Inputs of the operations that send object data (put, append, modify) and
// their translation into requests of the stream or chunks kind. The from-file
// inputs share the fields; their translators open the file elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/describe.h"
#include "orv_kiv_sdk/internal/header_groups.h"
#include "orv_kiv_sdk/internal/http_request.h"

namespace orv_kiv_sdk {

// The fields the three put-object inputs share.
struct PutObjectBasicInput : ObjectInputBase,
                             HttpHeaderFields,
                             AclFields,
                             SseFields,
                             SsecFields,
                             StorageClassFields {
  std::int64_t content_length = -1;
  std::string content_md5;
  std::string content_sha256;
  std::string callback;
  std::string callback_var;
  std::string if_match;
  std::string if_none_match;
  std::string tagging;
  std::string notification_custom_parameters;
  std::map<std::string, std::string> meta;
  std::int64_t traffic_limit = 0;
  std::int64_t object_expires = -1;
  bool forbid_overwrite = false;
  std::shared_ptr<RateLimiter> rate_limiter;
  TransferListener data_transfer_listener;
  TransferListener async_data_transfer_listener;

  // Transfer settings, headers and metadata of a put (method PUT, no query).
  KivResult<RequestParts> trans_parts(const config::ClientConfig& config) const;
};

struct PutObjectInput : PutObjectBasicInput {
  static constexpr std::string_view kOperation = "PutObject";

  std::shared_ptr<StreamSlot> content = std::make_shared<StreamSlot>();

  static PutObjectInput make(std::string bucket, std::string key);
  // Replaces the slot by a new one holding the stream.
  void set_content(StreamBody stream);

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  // Takes the stream out of the slot: a second translation has no body.
  KivResult<StreamRequest> trans(const config::ClientConfig& config);
};

struct PutObjectFromBufferInput : PutObjectBasicInput {
  static constexpr std::string_view kOperation = "PutObjectFromBuffer";

  std::optional<ChunkList> content;
  // The CRC-64 of `content` when the caller computed it already: an upload
  // checked by CRC-64 then compares it instead of reading the bytes again.
  std::optional<std::uint64_t> content_crc64;

  static PutObjectFromBufferInput make(std::string bucket, std::string key);
  void set_content(std::vector<platform::bytes::Bytes> chunks);

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<ChunksRequest> trans(const config::ClientConfig& config) const;
};

struct PutObjectFromFileInput : PutObjectBasicInput {
  static constexpr std::string_view kOperation = "PutObjectFromFile";

  std::string file_path;

  static PutObjectFromFileInput make(std::string bucket, std::string key);
  KivResult<InputDescription> describe(bool is_custom_domain) const;
};

// The fields the two append inputs share.
struct AppendObjectBasicInput : ObjectInputBase, HttpHeaderFields, AclFields, StorageClassFields {
  std::int64_t offset = 0;
  std::uint64_t pre_hash_crc64 = 0;  // 0: none given
  std::int64_t content_length = -1;
  std::map<std::string, std::string> meta;
  std::int64_t traffic_limit = 0;
  std::string if_match;
  std::string if_none_match;
  std::int64_t object_expires = -1;
  std::string notification_custom_parameters;
  std::shared_ptr<RateLimiter> rate_limiter;
  TransferListener data_transfer_listener;
  TransferListener async_data_transfer_listener;

  // Everything of an append but the body (method POST, "append" and "offset").
  KivResult<RequestParts> trans_parts(const config::ClientConfig& config) const;
};

struct AppendObjectFromBufferInput : AppendObjectBasicInput {
  static constexpr std::string_view kOperation = "AppendObjectFromBuffer";

  std::optional<ChunkList> content;

  static AppendObjectFromBufferInput make(std::string bucket, std::string key);
  void set_content(std::vector<platform::bytes::Bytes> chunks);

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<ChunksRequest> trans(const config::ClientConfig& config) const;
};

struct AppendObjectFromFileInput : AppendObjectBasicInput {
  static constexpr std::string_view kOperation = "AppendObjectFromFile";

  std::string file_path;

  static AppendObjectFromFileInput make(std::string bucket, std::string key);
  KivResult<InputDescription> describe(bool is_custom_domain) const;
};

// The modify fields of the modify inputs.
struct ModifyObjectInput {
  std::int64_t offset = 0;
  std::int64_t content_length = -1;
  std::int64_t traffic_limit = 0;
  std::string notification_custom_parameters;
  std::string if_match;
  std::uint64_t pre_hash_crc64 = 0;  // 0: none given
  TransferListener async_data_transfer_listener;

  // Transfer settings, headers, query and method POST of a modification.
  KivResult<RequestParts> trans() const;
};

struct ModifyObjectFromBufferInput : ObjectInputBase, ModifyObjectInput {
  static constexpr std::string_view kOperation = "ModifyObjectFromBuffer";

  std::optional<ChunkList> content;

  static ModifyObjectFromBufferInput make(std::string_view bucket, std::string_view key);

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  KivResult<ChunksRequest> trans(const config::ClientConfig& config) const;
};

struct ModifyObjectFromFileInput : ObjectInputBase, ModifyObjectInput {
  static constexpr std::string_view kOperation = "ModifyObjectFromFile";

  std::string file_path;

  static ModifyObjectFromFileInput make(std::string_view bucket, std::string_view key);
  KivResult<InputDescription> describe(bool is_custom_domain) const;
};

}  // namespace orv_kiv_sdk

namespace orv_kiv_sdk::object {

// Appends the buffer as one more chunk of the input's content.
void set_buffer_content(AppendObjectFromBufferInput& input, platform::bytes::Bytes buffer);
void set_buffer_content(ModifyObjectFromBufferInput& input, platform::bytes::Bytes buffer);

}  // namespace orv_kiv_sdk::object
