// Multipart inputs of the internal SDK and their translation into requests:
// creating, aborting and listing uploads, a part from a byte stream, from a
// range of a local file, from memory or copied from another object, and the
// completion with its part list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/object.h"
#include "kiv_sdk/rate_limiter.h"
#include "kiv_sdk/request.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/runtime.h"
#include "platform/bytes/byte_stream.h"
#include "platform/bytes/bytes.h"
#include "platform/time/utc_time.h"

namespace kiv_sdk {

struct CreateMultipartUploadInput : ObjectWriteFields {
  TranslatedRequest trans() const;
};

struct AbortMultipartUploadInput {
  std::string key;
  std::string upload_id;
  KivResult<TranslatedRequest> trans() const;
};

struct ListMultipartUploadsInput {
  std::string prefix;
  std::string delimiter;
  std::string key_marker;
  std::string upload_id_marker;
  std::string encoding_type;
  std::int64_t max_uploads = -1;  // negative: not sent
  TranslatedRequest trans() const;
};

// A part from the caller's stream; the first translation takes the stream.
struct UploadPartInput {
  std::string key;
  std::string upload_id;
  std::string content_md5;
  StringMap extra_headers;
  std::int64_t part_number = 1;
  std::shared_ptr<RateLimiter> rate_limiter;
  BodyCell body = empty_body_cell();
  std::int64_t content_length = -1;

  static UploadPartInput create(std::string key, std::string upload_id);
  void set_body(std::unique_ptr<platform::bytes::ByteStream> stream);
  // `camel_id` chooses "uploadId" over "uploadID".
  KivResult<TranslatedRequest> trans(bool camel_id);
};

struct UploadPartFromFileInput {
  std::string key;
  std::string upload_id;
  std::string content_md5;
  StringMap headers;
  std::int64_t part_number = 1;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::string file_path;  // empty: no body
  std::int64_t offset = 0;
  std::int64_t part_size = -1;  // below zero: to the end of the file

  boost::asio::awaitable<KivResult<TranslatedRequest>> trans_async(FileOpening opening) const;
};

struct UploadPartFromBufferInput {
  std::string key;
  std::string upload_id;
  std::string content_md5;
  StringMap headers;  // before "Content-Length"
  std::int64_t part_number = 1;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<std::vector<platform::bytes::Bytes>> chunks;  // wins over `content`
  StringMap extra_headers;                                    // after "Content-Length"
  std::int64_t content_length = -1;
  // The CRC-64 of the body when the caller computed it already: an upload
  // checked by CRC-64 then compares it instead of reading the bytes again.
  std::optional<std::uint64_t> content_crc64;

  KivResult<TranslatedRequest> trans() const;
};

// A part copied by the service from a byte range of an object of the bucket.
struct UploadPartCopyInput {
  std::string key;
  std::string upload_id;
  std::string src_key;
  std::string src_version_id;
  std::string copy_source_if_match;
  StringMap headers;
  std::int64_t part_number = 1;
  std::uint64_t start_offset = 0;
  std::uint64_t part_size = 0;

  KivResult<TranslatedRequest> trans() const;
};

struct CompletedPart {
  std::string etag;  // may be empty
  std::int64_t part_number = 0;
};

struct CompleteMultipartUploadInput {
  std::string key;
  std::string upload_id;
  std::vector<CompletedPart> parts;  // sent in this order
  std::string if_match;
  bool forbid_overwrite = false;

  KivResult<TranslatedRequest> trans() const;
};

// What the asynchronous translation of an input without one answers.
KivError async_translation_unsupported();

}  // namespace kiv_sdk

namespace kiv_sdk::object {
// "1:e1,2:e2": a part without an entity tag is its number alone.
std::string part_list_body(const std::vector<CompletedPart>& parts);
}  // namespace kiv_sdk::object
