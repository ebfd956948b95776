// Request and download bodies of the file-space SDK: the upload body kinds,
// the per-attempt transport body with its length bound and CRC-64 record,
// local-file streams, and the download stream that checks a whole read's
// CRC-64 at its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_pel_sdk/rate_limiter.h"
#include "platform/bytes/byte_stream.h"
#include "platform/bytes/bytes.h"
#include "platform/crc/crc64.h"

namespace platform::async {
class Runtime;
}

namespace orv_pel_sdk {

using platform::bytes::Bytes;
using platform::bytes::ByteStream;
using ChunkResult = std::expected<std::optional<Bytes>, std::string>;

// The CRC-64 of the bytes a body handed to the transport.
using CrcCell = std::shared_ptr<std::atomic<std::uint64_t>>;

inline constexpr std::size_t kFileChunkSize = 65536;
inline constexpr std::uint64_t kNoLength = UINT64_MAX;

struct UploadBody {
  struct File {
    std::string path;
  };
  struct Json {
    std::optional<std::string> document;  // none: no body
  };
  // A stream can be sent once only, so a request with one gets one attempt.
  using Stream = std::shared_ptr<std::unique_ptr<ByteStream>>;
  std::variant<Bytes, std::vector<Bytes>, File, Stream, Json> value = Json{};

  static UploadBody stream(std::unique_ptr<ByteStream> s) {
    return UploadBody{std::make_shared<std::unique_ptr<ByteStream>>(std::move(s))};
  }
  bool is_stream() const { return std::holds_alternative<Stream>(value); }
};

// The body's length when it is known without reading it (a file's from its
// metadata; a stream's never).
std::optional<std::uint64_t> body_content_length(const UploadBody& body);

using BodyResult = std::expected<std::unique_ptr<ByteStream>, std::string>;

// The body of one attempt, at most `content_length` bytes, recording its
// CRC-64 into `crc` (not for JSON documents) and paced by `limiter`. A local
// file is opened as open_file_body does, and one that cannot be opened gives
// the open's error text; nullptr: no body.
boost::asio::awaitable<BodyResult> attempt_body(const UploadBody& body,
                                                std::optional<std::uint64_t> content_length,
                                                CrcCell crc,
                                                std::shared_ptr<rate_limiter::RateLimiter> limiter,
                                                bool async_file_io,
                                                platform::async::Runtime* runtime);

// The whole buffer as one chunk; its CRC-64 goes into `crc` at the first pull.
std::unique_ptr<ByteStream> one_shot_crc_body(Bytes buffer, CrcCell crc);

// A local file from its start: at most `limit` bytes (none: to its end), in
// 64 KiB reads. The file is opened once, here, and the open and every read run
// on `runtime`'s blocking pool (inline without one), never on a worker. A
// blocking job that cannot be joined fails with "background task failed" when
// `async_file_io` is on, else with "blocking {task} task failed: {join error}"
// ("open upload file" for the open).
boost::asio::awaitable<BodyResult> open_file_body(platform::async::Runtime* runtime,
                                                  std::string path,
                                                  std::optional<std::uint64_t> limit,
                                                  bool async_file_io);

// An open file descriptor that closes itself.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  ~FileHandle();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct ChunkRead {
  std::uint64_t remaining = 0;
  std::optional<Bytes> chunk;
  FileHandle file;
};

// One blocking read of min(remaining, chunk_size) bytes from the file's
// position; no chunk at the end of the file. A read error closes the file.
std::expected<ChunkRead, std::string> read_file_chunk(FileHandle file, std::uint64_t remaining,
                                                      std::size_t chunk_size);

// A local file read chunk by chunk by blocking reads on `runtime`'s blocking
// pool (inline without one), one read at a time; `async_file_io` picks the
// text of a read that cannot be joined, as for open_file_body.
std::unique_ptr<ByteStream> file_chunk_stream(FileHandle file, std::uint64_t remaining,
                                              std::size_t chunk_size,
                                              platform::async::Runtime* runtime,
                                              bool async_file_io);

// Passes `inner` on, feeding a digest; at the end a CRC-64 other than
// `expected` (when `expected` is not 0) is an error instead of the end.
std::unique_ptr<ByteStream> crc_checked_body(std::unique_ptr<ByteStream> inner,
                                             std::uint64_t expected);

}  // namespace orv_pel_sdk
