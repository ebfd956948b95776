// Inputs and outputs of the file-space file operations: reads, heads, puts
// and part uploads, and the description read from a file answer's headers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "orv_pel_sdk/body.h"
#include "orv_pel_sdk/client/response.h"
#include "orv_pel_sdk/rate_limiter.h"
#include "orv_pel_sdk/records/request_info.h"
#include "platform/http/headers.h"

namespace orv_pel_sdk {

struct GetFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;  // inclusive
  std::optional<std::string> range;        // a whole Range value, preferred to the bounds
  std::optional<std::string> if_match;
  std::optional<std::string> upload_id;
  std::optional<std::int32_t> part_number;
  std::shared_ptr<rate_limiter::RateLimiter> rate_limiter;
};

struct HeadFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
};

// What a file answer's headers describe.
struct FileDescription {
  std::int64_t size = 0;
  std::string content_type;
  std::string etag;
  std::uint64_t crc64 = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string file_type;
  std::string storage_class;
  std::map<std::string, std::string> meta;
  bool is_folder = false;
};

// Reads the description; `head` also takes "x-pel-is-folder" for a folder.
FileDescription describe_file(const platform::http::Headers& headers, bool head);

struct HeadFileOutput {
  ResponseInfo info;
  FileDescription file;
};

struct GetFileOutput {
  ResponseInfo info;
  FileDescription file;
  std::optional<std::string> content_range;
  // Paced by the input's limiter; a whole read ends with its CRC-64 check.
  std::unique_ptr<ByteStream> body;
};

struct PutFileInput {
  std::optional<std::uint64_t> content_length;
  UploadBody body;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> content_type;
  std::optional<std::string> if_match;
  std::map<std::string, std::string> meta;
  std::shared_ptr<rate_limiter::RateLimiter> rate_limiter;
  bool forbid_overwrite = false;
  std::optional<bool> auto_index;
  // The CRC-64 of the body when the caller computed it already: the answer is
  // then checked against it instead of a digest of the bytes sent.
  std::optional<std::uint64_t> content_crc64;

  PutFileInput set_optional_text(std::string text) &&;
  PutFileInput set_shared_handle(std::shared_ptr<rate_limiter::RateLimiter> limiter) &&;
};

struct UploadPartInput {
  std::optional<std::uint64_t> content_length;
  UploadBody body;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string upload_id;
  std::shared_ptr<rate_limiter::RateLimiter> rate_limiter;
  std::int32_t part_number = 0;
  // As for PutFileInput.
  std::optional<std::uint64_t> content_crc64;
};

// The answer of a file delete: read from its headers only.
struct DeleteFileOutput {
  ResponseInfo info;
  std::optional<std::string> version_id;  // "x-pel-version-id"
  bool delete_marker = false;             // "x-pel-delete-marker" is exactly "true"
};

struct GetSpaceInput {
  std::string instance_id;
  std::string space_id;
};

}  // namespace orv_pel_sdk
