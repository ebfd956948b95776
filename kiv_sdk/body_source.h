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

#include "orv_kiv_sdk/asynchronous/file.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/runtime.h"
#include "platform/bytes/byte_stream.h"

namespace kiv_sdk {

using ChunkResult = std::expected<std::optional<platform::bytes::Bytes>, std::string>;

// A local file from an offset. Opened through a runtime, the open, the checks
// and every read run on its blocking pool (the pool job shares the file, so a
// cancelled waiter leaves nothing dangling); opened without one, for a client
// driven on a plain io_context, the file is read in place.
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
  // As above, on `runtime`'s blocking pool, and the source reads there too. A
  // failed pool job: "open file task join error" (cause DefaultError).
  static boost::asio::awaitable<KivResult<Opened>> open(platform::async::Runtime& runtime,
                                                        std::string path, std::int64_t offset,
                                                        std::uint8_t flag);

  using File = std::shared_ptr<const orv_kiv_sdk::asynchronous::file::OpenFile>;
  FileSource(File file, std::uint64_t position, platform::async::Runtime* runtime);
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  void set_expected(std::optional<std::uint64_t> expected) { expected_ = expected; }
  boost::asio::awaitable<ChunkResult> next() override;

 private:
  boost::asio::awaitable<orv_kiv_sdk::asynchronous::file::ReadResult> read(std::size_t want);
  ChunkResult finish(std::optional<std::string> error);

  File file_;
  std::uint64_t position_;
  platform::async::Runtime* runtime_;
  std::optional<std::uint64_t> expected_;
  std::uint64_t delivered_ = 0;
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
