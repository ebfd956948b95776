// Upload-part inputs of the internal SDK and their translation into requests:
// a part from a byte stream, a part from a range of a local file, and the
// defaults of the part-copy input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/request.h"
#include "orv_kiv_sdk/error.h"
#include "platform/bytes/byte_stream.h"

namespace kiv_sdk {

// The shared cell of an upload body: copies of an input share one cell, and a
// translation takes the stream out of it.
using BodyCell = std::shared_ptr<std::unique_ptr<platform::bytes::ByteStream>>;

struct UploadPartInput {
  std::string key;
  std::string upload_id;
  std::string content_md5;
  StringMap extra_headers;
  std::int64_t part_number = 1;
  BodyCell body = std::make_shared<std::unique_ptr<platform::bytes::ByteStream>>();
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
  StringMap extra_headers;
  std::int64_t part_number = 1;
  std::string file_path;
  std::int64_t offset = 0;
  std::int64_t part_size = -1;  // below zero: to the end of the file

  boost::asio::awaitable<KivResult<TranslatedRequest>> trans_async(bool camel_id,
                                                                   std::uint8_t upload_file_flag);
};

struct UploadPartCopyInput {
  std::string key;
  std::string upload_id;
  std::string source_bucket;
  std::string source_key;
  std::string source_version_id;
  StringMap headers;
  std::int64_t part_number = 1;
  std::int64_t copy_source_range_start = 0;
  std::int64_t copy_source_range_end = 0;
};

// What the asynchronous translation of an input without one answers.
KivError async_translation_unsupported();

}  // namespace kiv_sdk
