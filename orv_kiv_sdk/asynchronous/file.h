// Request bodies read from a local file: the file range a from-file upload
// sends, and the checks made when the file is opened at an offset.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "platform/async/runtime.h"
#include "platform/bytes/byte_stream.h"
#include "platform/bytes/bytes.h"

namespace orv_kiv_sdk::asynchronous::file {

// A file body is read in reads of kFileReadSize on the blocking pool, at most
// kFileReadsAhead of them ahead of the connection, and handed to the
// connection in chunks of kFileChunkSize: large enough that the send loop makes
// few system calls, small enough that one send never holds its shard for long.
inline constexpr std::size_t kFileReadSize = 1024 * 1024;
inline constexpr std::size_t kFileReadsAhead = 2;
inline constexpr std::size_t kFileChunkSize = 256 * 1024;

// A read-only descriptor, closed when its last holder lets go. The body and
// the pool jobs reading it share it, so a cancelled read leaves nothing
// dangling.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// `length` bytes of the opened file from `offset`. The file is the one that
// was checked when the body was made (no second open by name); each attempt
// of a request translates its input anew and so opens the file anew.
struct FileBody {
  std::shared_ptr<const OpenFile> file;
  // Whose blocking pool reads the chunks, so disk waits never stall a worker.
  platform::async::Runtime* runtime = nullptr;
  std::uint64_t offset = 0;
  // None when the file's size could not be learnt: the body is then the file
  // to its end, with no length to check it against.
  std::optional<std::uint64_t> length;
};

struct OpenedFile {
  std::optional<std::uint64_t> size;       // none when the size query failed
  std::optional<std::uint64_t> remaining;  // size - offset, when the size is known
  std::shared_ptr<const OpenFile> file;
};

// On the calling (blocking) thread. Errors: the open failure ("open file
// error", cause IoError), "invalid offset for file stream" (offset below 0),
// "offset exceeds file size". An offset equal to the size leaves 0 bytes. A
// failed size query is no error: the size is then unknown.
KivResult<OpenedFile> open_at_offset_blocking(const std::string& path, std::int64_t offset);

// The offset checks of an opened file whose size is `size` (none: unknown, so
// only a negative offset is refused).
KivResult<OpenedFile> checked_at_offset(std::shared_ptr<const OpenFile> file,
                                        std::optional<std::uint64_t> size, std::int64_t offset);

// Opens and checks the file on the runtime's blocking pool and gives the body
// of `length` bytes from `offset` (a negative length: to the end of the file).
boost::asio::awaitable<KivResult<FileBody>> open_file_range(platform::async::Runtime& runtime,
                                                            std::string path, std::int64_t offset,
                                                            std::int64_t length);

// Up to `n` bytes at `offset`, fewer only at the end of the file; errors carry
// the operating system's text.
std::expected<std::vector<std::uint8_t>, std::string> read_chunk_blocking(const OpenFile& file,
                                                                          std::uint64_t offset,
                                                                          std::size_t n);

using ReadResult = std::expected<platform::bytes::Bytes, std::string>;

// As read_chunk_blocking, into a buffer that is not zero-filled first.
ReadResult read_bytes_blocking(const OpenFile& file, std::uint64_t offset, std::size_t n);

// The body as a chunk stream: chunks of at most kFileChunkSize, read on the
// blocking pool. A file that ends before `length` bytes fails with
// "premature end, expected {}, actual {}"; without a length the body ends
// where the file does.
std::unique_ptr<platform::bytes::ByteStream> body_stream(FileBody body);

}  // namespace orv_kiv_sdk::asynchronous::file

namespace orv_kiv_sdk {
using FileRequest = HttpRequest<asynchronous::file::FileBody>;
}  // namespace orv_kiv_sdk
