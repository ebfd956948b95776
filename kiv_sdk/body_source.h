// Upload bodies of the internal SDK: a local file from an offset, or a
// caller's byte stream, pulled in chunks, with a check that the expected
// length arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/error.h"
#include "platform/bytes/byte_stream.h"

namespace kiv_sdk {

using ChunkResult = std::expected<std::optional<platform::bytes::Bytes>, std::string>;

class FileSource final : public platform::bytes::ByteStream {
 public:
  static constexpr std::size_t kChunkSize = 8192;

  struct Opened {
    std::unique_ptr<FileSource> source;
    std::optional<std::uint64_t> file_size;
  };
  // Opens `path` positioned at `offset`; "offset exceeds file size" when the
  // file is shorter. `flag` is the client's upload-file setting, kept for the
  // opening modes the backend chooses.
  static KivResult<Opened> open(const std::string& path, std::int64_t offset, std::uint8_t flag);

  FileSource(int fd, std::optional<std::uint64_t> expected);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  void set_expected(std::optional<std::uint64_t> expected) { expected_ = expected; }
  boost::asio::awaitable<ChunkResult> next() override;

 private:
  void close_file();

  int fd_;
  std::optional<std::uint64_t> expected_;
  std::uint64_t delivered_ = 0;
  bool finished_ = false;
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
