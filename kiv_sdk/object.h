// The request records of reading, writing and appending objects with their
// defaults and request building, the checksum texts of listed objects, and
// the download body stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/rate_limiter.h"
#include "kiv_sdk/records/list_objects.h"
#include "kiv_sdk/request.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/runtime.h"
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

// The headers of a new object, shared by the puts and the creation of a
// multipart upload.
struct ObjectWriteFields {
  std::string key;
  std::string cache_control;
  std::string content_encoding;
  std::string content_language;
  std::string content_disposition;  // sent unchanged
  std::string content_type;
  std::string user_data;
  std::string tagging;
  std::string if_match;
  StringMap meta;
  StringMap headers;  // sent last, replacing what the fields set
  std::int64_t content_length = -1;
  std::optional<platform::time::UtcTime> expires;
  bool forbid_overwrite = false;

  // Every field's header but the user metadata and the extra `headers`.
  void add_field_headers(StringMap& h) const;
};

// The fields that every put shares.
struct PutObjectCommon : ObjectWriteFields {
  std::string content_md5;
  std::shared_ptr<RateLimiter> rate_limiter;

  // Headers and key; the body is the operation's.
  KivResult<TranslatedRequest> trans(std::string_view operation = "PutObject") const;
};

// A put from the caller's stream: the first request build takes the stream,
// so the operation is never sent twice.
struct PutObjectInput : PutObjectCommon {
  BodyCell content = empty_body_cell();

  void set_content(std::unique_ptr<platform::bytes::ByteStream> stream);
  KivResult<TranslatedRequest> trans() const;
};

struct PutObjectFromFileInput : PutObjectCommon {
  std::string file_path;

  boost::asio::awaitable<KivResult<TranslatedRequest>> trans_async(FileOpening opening) const;
};

struct PutObjectFromBufferInput : PutObjectCommon {
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<std::vector<platform::bytes::Bytes>> chunks;  // wins over `content`
  // The CRC-64 of the body when the caller computed it already: an upload
  // checked by CRC-64 then compares it instead of reading the bytes again.
  std::optional<std::uint64_t> content_crc64;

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

// Appends the whole file.
struct AppendObjectFromFileInput : AppendObjectInput {
  std::string file_path;
  boost::asio::awaitable<KivResult<TranslatedRequest>> trans_async(FileOpening opening) const;
};

// A copy inside the client's bucket.
struct CopyObjectInput {
  std::string key;
  std::string src_key;
  std::string src_version_id;
  std::string content_disposition;
  std::string content_type;
  std::string if_match;
  std::string copy_source_if_match;
  std::string metadata_directive;
  std::string tagging;
  StringMap meta;
  StringMap headers;
  bool forbid_overwrite = false;

  TranslatedRequest trans() const;
};

// Replaces the content headers, expiry and user metadata of an object.
struct SetObjectMetaInput {
  std::string bucket;  // not read: the request goes to the client's bucket
  std::string key;
  std::string version_id;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::optional<platform::time::UtcTime> expires;
  std::int64_t content_length = -1;
  StringMap meta;
  StringMap headers;

  TranslatedRequest trans() const;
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

namespace kiv_sdk::internal {
// User metadata as "x-kiv-meta-" headers, names and values percent-encoded; a
// name already beginning with "x-kiv-meta-" keeps it, an empty name is skipped.
// They go in after the caller's extra headers.
void add_meta_headers(StringMap& headers, const StringMap& meta);
// "%a, %d %b %Y %H:%M:%S GMT" in UTC.
std::string expires_text(platform::time::UtcTime t);
}  // namespace kiv_sdk::internal

namespace kiv_sdk::object {

// The characters U+4E00 to U+9FA5 as percent-encoded UTF-8; everything else
// as it is.
std::string encode_content_disposition(std::string_view text);

// The listed object's CRC-64 text as a number, 0 when it is not one.
std::uint64_t parse_u64_text(const ListedObject& object);
// The listed object's CRC-32C text as a number, none when absent or not one.
std::optional<std::uint32_t> parse_u32_text(const ListedObject& object);

}  // namespace kiv_sdk::object
