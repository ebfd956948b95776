#include "kiv_sdk/body_source.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kiv_sdk {
namespace {

std::string errno_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace

std::string premature_end(std::uint64_t expected, std::uint64_t actual) {
  return fmt::format("premature end, expected {}, actual {}", expected, actual);
}

KivResult<FileSource::Opened> FileSource::open(const std::string& path, std::int64_t offset,
                                               std::uint8_t /*flag*/) {
  if (offset < 0) return orv_kiv_sdk::fail("invalid offset for file stream");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(KivError::client_error_with_cause(
        "open file error", orv_kiv_sdk::KivErrorCauseKind::IoError,
        errno_text(errno)));
  }
  auto source = std::make_unique<FileSource>(fd, std::nullopt);
  std::optional<std::uint64_t> size;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
  if (size && static_cast<std::uint64_t>(offset) > *size) return orv_kiv_sdk::fail("offset exceeds file size");
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    return std::unexpected(KivError::client_error_with_cause(
        "seek file error", orv_kiv_sdk::KivErrorCauseKind::IoError, errno_text(errno)));
  }
  return Opened{std::move(source), size};
}

FileSource::FileSource(int fd, std::optional<std::uint64_t> expected) : fd_(fd), expected_(expected) {}

FileSource::~FileSource() { close_file(); }

void FileSource::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

boost::asio::awaitable<ChunkResult> FileSource::next() {
  if (finished_) co_return std::optional<platform::bytes::Bytes>();
  std::size_t want = kChunkSize;
  if (expected_) {
    const std::uint64_t missing = *expected_ - std::min(*expected_, delivered_);
    if (missing == 0) {
      close_file();
      finished_ = true;
      co_return std::optional<platform::bytes::Bytes>();
    }
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, missing));
  }
  // Regular files in small chunks: read in place, as the HTTP client's file
  // bodies are.
  std::string chunk(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd_, chunk.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close_file();
      finished_ = true;
      co_return std::unexpected(errno_text(error));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    chunk.resize(got);
    delivered_ += got;
    co_return platform::bytes::Bytes::from_string(std::move(chunk));
  }
  close_file();
  finished_ = true;
  if (expected_ && delivered_ < *expected_) co_return std::unexpected(premature_end(*expected_, delivered_));
  co_return std::optional<platform::bytes::Bytes>();
}

boost::asio::awaitable<ChunkResult> StreamSource::next() {
  auto chunk = co_await reader_->next();
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));
  if (*chunk) {
    delivered_ += (*chunk)->size();
    co_return std::move(*chunk);
  }
  if (expected_ && delivered_ < *expected_) co_return std::unexpected(premature_end(*expected_, delivered_));
  co_return std::optional<platform::bytes::Bytes>();
}

boost::asio::awaitable<ChunkResult> DownloadStream::next() {
  if (!reader_) co_return std::optional<platform::bytes::Bytes>();
  co_return co_await reader_->next();
}

}  // namespace kiv_sdk
