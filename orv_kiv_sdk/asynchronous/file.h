// Request bodies read from a local file: the file range a from-file upload
// sends, and the checks made when the file is opened at an offset.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "platform/async/runtime.h"

namespace orv_kiv_sdk::asynchronous::file {

// `length` bytes of the file at `path` from `offset`, read at send time, so
// every attempt sends the file from that offset anew.
struct FileBody {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct OpenedFile {
  std::uint64_t size = 0;
  std::uint64_t remaining = 0;  // size - offset
};

// On the calling (blocking) thread. Errors: the open failure ("open file
// error", cause IoError), "invalid offset for file stream" (offset below 0),
// "offset exceeds file size". An offset equal to the size leaves 0 bytes.
KivResult<OpenedFile> open_at_offset_blocking(const std::string& path, std::int64_t offset);

// Checks the file on the runtime's blocking pool and gives the body of
// `length` bytes from `offset` (a negative length: to the end of the file).
boost::asio::awaitable<KivResult<FileBody>> open_file_range(platform::async::Runtime& runtime,
                                                            std::string path, std::int64_t offset,
                                                            std::int64_t length);

}  // namespace orv_kiv_sdk::asynchronous::file

namespace orv_kiv_sdk {
using FileRequest = HttpRequest<asynchronous::file::FileBody>;
}  // namespace orv_kiv_sdk
