// The local files that the internal SDK uploads: opened for reading only,
// checked and positioned at the upload's offset, and read in chunks of at most
// kFileChunkSize, either by blocking reads or through the asynchronous file
// reader, whose reads run on the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/file.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/runtime.h"
#include "platform/bytes/byte_stream.h"
#include "platform/bytes/bytes.h"

namespace kiv_sdk::reader {

inline constexpr std::size_t kFileChunkSize = 8192;

// A read-only descriptor, closed when its last holder lets go; a pool job
// reading it holds a share, so a source dropped mid-read leaves nothing
// dangling.
using OpenFile = orv_kiv_sdk::asynchronous::file::OpenFile;
using File = std::shared_ptr<const OpenFile>;

struct OpenedFile {
  File file;
  std::optional<std::uint64_t> size;  // none when the size query failed
};

// On the calling (blocking) thread. "open file error" (cause IoError) when the
// file cannot be opened; a failed size query is no error.
KivResult<OpenedFile> open_std_file(const std::string& path);

// The offset rules of a file opened for an upload from `offset`, in this
// order: "invalid offset for file stream", "offset exceeds file size" (only
// against a known size; an offset equal to the size is accepted).
KivResult<void> check_offset(std::optional<std::uint64_t> size, std::int64_t offset);

// check_offset, then the file positioned at `offset` ("seek file error", cause
// IoError). Blocking.
KivResult<void> seek_to_offset(const OpenFile& file, std::optional<std::uint64_t> size,
                               std::int64_t offset);

// Up to `n` bytes from the file's position, fewer only at its end; interrupted
// reads are repeated. Blocking.
std::expected<platform::bytes::Bytes, std::string> read_file_chunk(std::size_t n,
                                                                   const OpenFile& file);

// A file opened for the asynchronous reader. Its open, positioning and reads
// run on `runtime`'s blocking pool, never on the calling worker; without a
// runtime (a client driven on a plain io_context) they run in place.
class AsyncFile {
 public:
  AsyncFile(File file, std::optional<std::uint64_t> size, platform::async::Runtime* runtime)
      : file_(std::move(file)), size_(size), runtime_(runtime) {}

  std::optional<std::uint64_t> size() const { return size_; }
  // The offset checks, then the positioning on the pool ("seek file error",
  // cause IoError; "background task failed" when the pool cannot run it).
  boost::asio::awaitable<KivResult<void>> seek(std::int64_t offset);
  // The file from its position to its end (as it is then) as a chunk stream of
  // chunks of at most kFileChunkSize: the file is read in larger blocks on the
  // pool, the next while the last is sent. Reads that fail, or that the pool
  // cannot run, end the stream with their text.
  std::unique_ptr<platform::bytes::ByteStream> into_stream() &&;

 private:
  File file_;
  std::optional<std::uint64_t> size_;
  platform::async::Runtime* runtime_;
};

// Opens `path` for the asynchronous reader: "open file error" (cause IoError)
// when it cannot be opened, "background task failed" as that cause when the
// pool cannot run the open.
boost::asio::awaitable<KivResult<AsyncFile>> open_async_file(platform::async::Runtime* runtime,
                                                             std::string path);

}  // namespace kiv_sdk::reader
