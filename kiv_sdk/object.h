// The request records of reading, writing and appending objects with their
// defaults and request building, the checksum texts of listed objects, and
// the download body stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv_sdk/rate_limiter.h"
#include "kiv_sdk/records/list_objects.h"
#include "kiv_sdk/request.h"
#include "orv_kiv_sdk/error.h"
#include "platform/bytes/bytes.h"
#include "platform/time/utc_time.h"

namespace kiv_sdk {

struct GetObjectInput {
  std::string key;
  std::string version_id;
  std::string range;  // must begin with "bytes=" when set
  std::string if_match;
  std::string upload_id;
  StringMap headers;
  StringMap queries;
  std::int64_t range_start = -1;
  std::int64_t range_end = -1;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::int64_t part_number = -1;

  KivResult<TranslatedRequest> trans() const;
};

struct PutObjectInput {
  std::string key;
  std::string cache_control;
  std::string content_encoding;
  std::string content_language;
  std::string content_disposition;
  std::string content_type;
  std::string user_data;
  std::string tagging;
  std::string content_md5;
  std::string if_match;
  StringMap meta;
  StringMap headers;
  std::int64_t content_length = -1;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::optional<platform::time::UtcTime> expires;
  bool forbid_overwrite = false;

  // Headers and key; the body is the operation's.
  KivResult<TranslatedRequest> trans(std::string_view operation = "PutObject") const;
};

struct PutObjectFromFileInput : PutObjectInput {
  std::string file_path;
};

struct PutObjectFromBufferInput : PutObjectInput {
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<std::vector<platform::bytes::Bytes>> chunks;  // wins over `content`

  KivResult<TranslatedRequest> trans() const;
};

struct AppendObjectInput {
  std::string key;
  std::string content_type;
  std::string if_match;
  StringMap headers;
  std::int64_t offset = 0;
  std::uint64_t pre_hash_crc64 = 0;
  std::int64_t content_length = -1;
  std::shared_ptr<RateLimiter> rate_limiter;

  KivResult<TranslatedRequest> trans() const;
};

struct AppendObjectFromBufferInput : AppendObjectInput {
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<std::vector<platform::bytes::Bytes>> chunks;  // wins over `content`
  KivResult<TranslatedRequest> trans() const;
};

struct HeadObjectInput {
  std::string key;
  std::string version_id;
  StringMap headers;
  TranslatedRequest trans() const;
};

struct GetFileStatusInput {
  std::string key;
  TranslatedRequest trans() const;
};

struct DeleteObjectInput {
  std::string key;
  std::string version_id;
  std::string if_match;
  StringMap headers;
  TranslatedRequest trans() const;
};

}  // namespace kiv_sdk

namespace kiv_sdk::object {

// The listed object's CRC-64 text as a number, 0 when it is not one.
std::uint64_t parse_u64_text(const ListedObject& object);
// The listed object's CRC-32C text as a number, none when absent or not one.
std::optional<std::uint32_t> parse_u32_text(const ListedObject& object);

}  // namespace kiv_sdk::object
