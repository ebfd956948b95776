// Upload bodies read from a local file: opened and read on the runtime's
// blocking pool, so disk waits never stall a worker; without a runtime (a
// client driven on a plain io_context) the file is read in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"
#include "platform/async/runtime.h"
#include "platform/bytes/byte_stream.h"

namespace kiv_sdk {

struct OpenedFileBody {
  std::unique_ptr<platform::bytes::ByteStream> body;
  // The bytes the body sends; none when the file's size cannot be known.
  std::optional<std::uint64_t> length;
};

// `length` bytes from `offset`, or to the end of the file when `length` is
// negative. Errors: "open file error" (IoError), "invalid offset for file
// stream", "offset exceeds file size"; a file that ends before `length`
// bytes fails while sending with "premature end, expected {}, actual {}".
boost::asio::awaitable<KivResult<OpenedFileBody>> open_file_body(platform::async::Runtime* runtime,
                                                                 std::string path,
                                                                 std::int64_t offset,
                                                                 std::int64_t length);

}  // namespace kiv_sdk
