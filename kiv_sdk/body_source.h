// Upload bodies of the internal SDK: a local file from an offset, read by
// blocking reads on the runtime's blocking pool (FileSource) or through the
// asynchronous file reader (a StreamSource over it), or a caller's byte stream,
// pulled in chunks with a check that the expected length arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kiv_sdk/file_reader.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/runtime.h"
#include "platform/bytes/byte_stream.h"

namespace kiv_sdk {

using ChunkResult = std::expected<std::optional<platform::bytes::Bytes>, std::string>;

// A body source opened from a local file: a FileSource with
// `use_blocking_file_io`, else a StreamSource over the asynchronous reader.
struct OpenedSource {
  std::unique_ptr<platform::bytes::ByteStream> source;
  std::optional<std::uint64_t> file_size;  // none when the size query failed
};

// An open local file read in chunks of at most 8192 bytes, never more than the
// expected length still missing; each read runs as a job of `runtime`'s
// blocking pool that fills its chunk unless the file ends (without a runtime,
// for a client driven on a plain io_context, in place). At the expected length
// or the file's end the file is closed; a file that ends early fails with
// "premature end, expected {}, actual {}".
class FileSource final : public platform::bytes::ByteStream {
 public:
  static constexpr std::size_t kChunkSize = reader::kFileChunkSize;

  // From the first byte; the expected length is the file's size.
  static boost::asio::awaitable<KivResult<OpenedSource>> open_whole(
      platform::async::Runtime* runtime, std::string path, bool use_blocking_file_io);
  // Positioned at `offset`; the expected length is the size minus the offset.
  // Errors: "open file error" (IoError), "invalid offset for file stream",
  // "offset exceeds file size", "seek file error" (IoError), and in blocking
  // mode "open file task join error" (DefaultError) when the pool cannot run
  // the open.
  static boost::asio::awaitable<KivResult<OpenedSource>> open(platform::async::Runtime* runtime,
                                                              std::string path, std::int64_t offset,
                                                              bool use_blocking_file_io);

  FileSource(reader::File file, std::optional<std::uint64_t> content_length,
             platform::async::Runtime* runtime)
      : file_(std::move(file)), content_length_(content_length), runtime_(runtime) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  boost::asio::awaitable<ChunkResult> next() override;

 private:
  using ReadResult = std::expected<platform::bytes::Bytes, std::string>;
  ChunkResult finish(std::optional<std::string> error);

  reader::File file_;  // none once done
  std::optional<std::uint64_t> content_length_;
  platform::async::Runtime* runtime_;
  // The read in flight: the job holds its own share of the file.
  platform::async::JoinHandle<ReadResult> reading_;
  std::uint64_t bytes_read_ = 0;
};

class StreamSource final : public platform::bytes::ByteStream {
 public:
  StreamSource(std::unique_ptr<platform::bytes::ByteStream> reader,
               std::optional<std::uint64_t> expected)
      : reader_(std::move(reader)), expected_(expected) {}
  boost::asio::awaitable<ChunkResult> next() override;

 private:
  std::unique_ptr<platform::bytes::ByteStream> reader_;
  std::optional<std::uint64_t> expected_;
  std::uint64_t delivered_ = 0;
};

// "premature end, expected {}, actual {}".
std::string premature_end(std::uint64_t expected, std::uint64_t actual);

// A download body that may have no reader at all (it then ends at once).
class DownloadStream final : public platform::bytes::ByteStream {
 public:
  explicit DownloadStream(std::unique_ptr<platform::bytes::ByteStream> reader)
      : reader_(std::move(reader)) {}
  boost::asio::awaitable<ChunkResult> next() override;

 private:
  std::unique_ptr<platform::bytes::ByteStream> reader_;
};

}  // namespace kiv_sdk
