#include "kiv_sdk/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "platform/text/os_error.h"

namespace kiv_sdk::reader {
namespace {

namespace asio = boost::asio;
using orv_kiv_sdk::KivErrorCauseKind;
using platform::bytes::Bytes;
using ReadResult = std::expected<Bytes, std::string>;
using ChunkResult = std::expected<std::optional<Bytes>, std::string>;

// What a pool that cannot run a file job reports in the asynchronous reader.
constexpr const char* kPoolFailed = "background task failed";

KivError io_error(const char* message, std::string cause) {
  return KivError::client_error_with_cause(message, KivErrorCauseKind::IoError, std::move(cause));
}

// One read of up to `n` bytes from the file's position.
ReadResult read_some(const OpenFile& file, std::size_t n) {
  std::shared_ptr<std::uint8_t[]> data = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  for (;;) {
    const ssize_t got = ::read(file.fd(), data.get(), n);
    if (got >= 0) {
      return Bytes::from_owner(data,
                               std::span<const std::uint8_t>(data.get(), static_cast<size_t>(got)));
    }
    if (errno != EINTR) return std::unexpected(platform::text::os_error_text(errno));
  }
}

KivResult<void> seek_only(const OpenFile& file, std::int64_t offset) {
  if (offset > 0 && ::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(io_error("seek file error", platform::text::os_error_text(errno)));
  return {};
}

// The asynchronous reader's chunk stream. The file is read in blocks of
// kAsyncReadSize, one pool job each, the next started as soon as a block
// arrives (one job in flight at a time, so the file's own position advances
// in order, and files that cannot be positioned read too); a block is handed
// out as slices of at most kFileChunkSize, without copying. A pool job per
// 8 KiB chunk cost more than sending the chunk: a put from a file ran at a
// tenth of the same put from memory.
class AsyncFileStream final : public platform::bytes::ByteStream {
 public:
  static constexpr std::size_t kAsyncReadSize = 256 * 1024;

  AsyncFileStream(File file, platform::async::Runtime* runtime)
      : file_(std::move(file)), runtime_(runtime) {}

  asio::awaitable<ChunkResult> next() override {
    if (!file_) co_return outcome_;
    if (block_.empty()) {
      ReadResult read;
      if (!runtime_) {
        read = read_some(*file_, kAsyncReadSize);
      } else {
        if (!pending_.valid()) pending_ = start_read();
        // A wait that ends without the read's result (the pool dropped the
        // job, or this wait was cancelled) ends the stream: the file's
        // position is then unknown, and going on could skip bytes.
        auto joined = co_await pending_.join();
        pending_ = {};
        if (!joined) co_return finish(std::unexpected(kPoolFailed));
        read = std::move(*joined);
      }
      if (!read) co_return finish(std::unexpected(std::move(read.error())));
      if (read->empty()) co_return finish(std::nullopt);
      block_ = std::move(*read);
      if (runtime_) pending_ = start_read();
    }
    Bytes chunk = block_.slice(0, kFileChunkSize);
    block_ = block_.slice_from(chunk.size());
    co_return chunk;
  }

 private:
  platform::async::JoinHandle<ReadResult> start_read() {
    auto job = [file = file_] { return read_some(*file, kAsyncReadSize); };
    return runtime_->spawn_blocking(std::move(job));
  }

  // Ends the stream: later calls repeat `outcome`; a read still in flight
  // keeps its own share of the file and ends unobserved.
  ChunkResult finish(ChunkResult outcome) {
    outcome_ = std::move(outcome);
    file_.reset();
    pending_ = {};
    block_ = Bytes();
    return outcome_;
  }

  File file_;
  platform::async::Runtime* runtime_;
  platform::async::JoinHandle<ReadResult> pending_;
  Bytes block_;  // what is left of the last block read
  ChunkResult outcome_{std::nullopt};
};

}  // namespace

KivResult<OpenedFile> open_std_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(io_error("open file error", platform::text::os_error_text(errno)));
  OpenedFile opened{.file = std::make_shared<const OpenFile>(fd), .size = std::nullopt};
  struct stat info {};
  if (::fstat(fd, &info) == 0) opened.size = static_cast<std::uint64_t>(info.st_size);
  return opened;
}

KivResult<void> check_offset(std::optional<std::uint64_t> size, std::int64_t offset) {
  if (offset < 0) return orv_kiv_sdk::fail("invalid offset for file stream");
  if (size && static_cast<std::uint64_t>(offset) > *size)
    return orv_kiv_sdk::fail("offset exceeds file size");
  return {};
}

KivResult<void> seek_to_offset(const OpenFile& file, std::optional<std::uint64_t> size,
                               std::int64_t offset) {
  if (auto checked = check_offset(size, offset); !checked) return checked;
  return seek_only(file, offset);
}

ReadResult read_file_chunk(std::size_t n, const OpenFile& file) {
  std::shared_ptr<std::uint8_t[]> data = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = ::read(file.fd(), data.get() + filled, n - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::text::os_error_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return Bytes::from_owner(data, std::span<const std::uint8_t>(data.get(), filled));
}

asio::awaitable<KivResult<AsyncFile>> open_async_file(platform::async::Runtime* runtime,
                                                      std::string path) {
  KivResult<OpenedFile> opened;
  if (!runtime) {
    opened = open_std_file(path);
  } else {
    // Built before the co_await: a capturing temporary inside the expression
    // has its captures destroyed twice by this compiler.
    auto job = [path = std::move(path)] { return open_std_file(path); };
    auto joined = co_await runtime->blocking(std::move(job));
    if (!joined) co_return std::unexpected(io_error("open file error", kPoolFailed));
    opened = std::move(*joined);
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return AsyncFile(std::move(opened->file), opened->size, runtime);
}

asio::awaitable<KivResult<void>> AsyncFile::seek(std::int64_t offset) {
  if (auto checked = check_offset(size_, offset); !checked) co_return checked;
  if (offset == 0) co_return KivResult<void>{};
  if (!runtime_) co_return seek_only(*file_, offset);
  auto job = [file = file_, offset] { return seek_only(*file, offset); };
  auto joined = co_await runtime_->blocking(std::move(job));
  if (!joined) co_return std::unexpected(io_error("seek file error", kPoolFailed));
  co_return std::move(*joined);
}

std::unique_ptr<platform::bytes::ByteStream> AsyncFile::into_stream() && {
  return std::make_unique<AsyncFileStream>(std::move(file_), runtime_);
}

}  // namespace kiv_sdk::reader
