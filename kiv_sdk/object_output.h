// The answers of the object operations of the internal SDK and the steps that
// read them from a successful response: headers into fields, the download
// body handed on unread, the JSON status record, the CRC-64 check of puts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/reader.h"
#include "kiv_sdk/records/file_status.h"
#include "kiv_sdk/records/request_info.h"
#include "kiv_sdk/request.h"
#include "kiv_sdk/upload_part_output.h"
#include "orv_kiv_sdk/error.h"
#include "platform/http/client.h"
#include "platform/time/utc_time.h"

namespace kiv_sdk {

struct HeadObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::optional<platform::time::UtcTime> last_modified;
  bool delete_marker = false;
  std::string version_id;
  std::int64_t content_length = -1;
  std::string content_type;
  StringMap meta;

  static boost::asio::awaitable<KivResult<HeadObjectOutput>> parse(TranslatedRequest request,
                                                                   platform::http::Response response,
                                                                   internal::ResponseHead head);
};

struct GetObjectOutput : HeadObjectOutput {
  std::unique_ptr<platform::bytes::ByteStream> content;

  static boost::asio::awaitable<KivResult<GetObjectOutput>> parse(TranslatedRequest request,
                                                                  platform::http::Response response,
                                                                  internal::ResponseHead head);
};

struct PutObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::string version_id;
  std::uint64_t hash_crc64ecma = 0;

  static boost::asio::awaitable<KivResult<PutObjectOutput>> parse(TranslatedRequest request,
                                                                  platform::http::Response response,
                                                                  internal::ResponseHead head);
};

struct AppendObjectOutput {
  RequestInfo request_info;
  std::int64_t next_append_offset = 0;
  std::uint64_t hash_crc64ecma = 0;

  static boost::asio::awaitable<KivResult<AppendObjectOutput>> parse(
      TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);
};

struct DeleteObjectOutput {
  RequestInfo request_info;
  std::string version_id;
  bool delete_marker = false;

  static boost::asio::awaitable<KivResult<DeleteObjectOutput>> parse(
      TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);
};

// The answer of a change that names the version it made ("x-kiv-version-id").
struct VersionedChangeOutput {
  RequestInfo request_info;
  std::string version_id;

  static boost::asio::awaitable<KivResult<VersionedChangeOutput>> parse(
      TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);
};
using CopyObjectOutput = VersionedChangeOutput;

using SetObjectMetaOutput = RequestInfoOutput;

// The JSON status record of a key, with its modification time read.
struct FileStatusOutput {
  RequestInfo request_info;
  GetFileStatusOutput status;  // its own request information left empty
  std::optional<platform::time::UtcTime> last_modified;

  static boost::asio::awaitable<KivResult<FileStatusOutput>> parse(
      TranslatedRequest request, platform::http::Response response, internal::ResponseHead head);
};

}  // namespace kiv_sdk

namespace kiv_sdk::internal {
// A header's value when it is non-empty tab and visible ASCII, else "".
std::string header_string(const platform::http::Headers& headers, std::string_view name);
// The answer's "x-kiv-hash-crc64ecma" (0 when absent), compared with the
// CRC-64 the client sent when both exist: "expect crc64 {}, actual crc64 {}".
KivResult<std::uint64_t> checked_crc64(const TranslatedRequest& request,
                                       const platform::http::Headers& headers);
}  // namespace kiv_sdk::internal

namespace kiv_sdk::object {
// The fields that HEAD and GET answers share.
KivResult<HeadObjectOutput> parse_object_headers(const platform::http::Headers& headers,
                                                 RequestInfo info, StringMap meta);
}  // namespace kiv_sdk::object
