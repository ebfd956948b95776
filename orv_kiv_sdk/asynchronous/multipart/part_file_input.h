// The input of a part upload whose data is a byte range of a local file, and
// its translation, which opens the file anew for every attempt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/file.h"
#include "orv_kiv_sdk/config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/multipart/part_inputs.h"
#include "platform/async/runtime.h"

namespace orv_kiv_sdk {

// The UploadPart fields; `content_length` is not read: `part_size` decides.
struct UploadPartFromFileInput : UploadPartBasicInput {
  static constexpr std::string_view kOperation = "UploadPartFromFile";

  std::string file_path;        // empty: no body
  std::int64_t offset = 0;      // of the part's first byte in the file
  std::int64_t part_size = -1;  // negative: the rest of the file

  KivResult<InputDescription> describe(bool is_custom_domain) const;
  // Errors besides the UploadPart steps': "invalid offset for upload part"
  // (nothing opened), the file opening's errors, "offset exceeds file size".
  boost::asio::awaitable<KivResult<FileRequest>> trans(platform::async::Runtime& runtime,
                                                       const config::ClientConfig& config) const;
};

}  // namespace orv_kiv_sdk
