// Request body sources pulled chunk by chunk by the client (the next chunk is
// asked for only once the previous one is written), and a bounded collector
// for response bodies.
#pragma once

#include "platform/bytes/byte_stream.h"
#include "platform/bytes/bytes.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform::http {

// The buffers in order; they are shared, not copied.
std::unique_ptr<bytes::ByteStream> buffers_body(std::vector<bytes::Bytes> buffers);

// `length` bytes of a local file from `offset`, read in chunks of `chunk_size`.
// The file is opened at the first pull; a missing file or a file shorter than
// the range is an error of the stream.
std::unique_ptr<bytes::ByteStream> file_range_body(std::string path, std::uint64_t offset,
                                                   std::uint64_t length,
                                                   std::size_t chunk_size = 256 * 1024);

// The whole stream in memory; more than `limit` bytes is an error.
boost::asio::awaitable<std::expected<std::string, std::string>> read_to_end(
    bytes::ByteStream& stream, std::size_t limit);

}  // namespace platform::http
