#include "kiv_sdk/body_source.h"

#include <fmt/format.h>

namespace kiv_sdk {

namespace file = orv_kiv_sdk::asynchronous::file;

std::string premature_end(std::uint64_t expected, std::uint64_t actual) {
  return fmt::format("premature end, expected {}, actual {}", expected, actual);
}

namespace {

// The open succeeded only for an offset of 0 or more, so the source starts there
// whether or not the file's size is known.
KivResult<FileSource::Opened> opened_source(KivResult<file::OpenedFile> opened, std::int64_t offset,
                                            platform::async::Runtime* runtime) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto position = static_cast<std::uint64_t>(offset);
  return FileSource::Opened{
      std::make_unique<FileSource>(std::move(opened->file), position, runtime), opened->size};
}

}  // namespace

KivResult<FileSource::Opened> FileSource::open(const std::string& path, std::int64_t offset,
                                               std::uint8_t /*flag*/) {
  return opened_source(file::open_at_offset_blocking(path, offset), offset, nullptr);
}

boost::asio::awaitable<KivResult<FileSource::Opened>> FileSource::open(
    platform::async::Runtime& runtime, std::string path, std::int64_t offset,
    std::uint8_t /*flag*/) {
  // Built before the co_await: a capturing temporary inside the expression has
  // its captures destroyed twice by this compiler.
  auto job = [path = std::move(path), offset] {
    return file::open_at_offset_blocking(path, offset);
  };
  auto opened = co_await runtime.blocking(std::move(job));
  if (!opened) {
    co_return std::unexpected(KivError::client_error_with_cause(
        "open file task join error", orv_kiv_sdk::KivErrorCauseKind::DefaultError,
        opened.error().message));
  }
  co_return opened_source(std::move(*opened), offset, &runtime);
}

FileSource::FileSource(File file, std::uint64_t position, platform::async::Runtime* runtime)
    : file_(std::move(file)), position_(position), runtime_(runtime) {}

boost::asio::awaitable<file::ReadResult> FileSource::read(std::size_t want) {
  if (!runtime_) co_return file::read_bytes_blocking(*file_, position_, want);
  auto job = [file = file_, position = position_, want] {
    return file::read_bytes_blocking(*file, position, want);
  };
  auto done = co_await runtime_->blocking(std::move(job));
  if (!done) co_return std::unexpected(std::move(done.error().message));
  co_return std::move(*done);
}

// Closes the file (the last holder lets it go) and reports the end or `error`.
ChunkResult FileSource::finish(std::optional<std::string> error) {
  file_.reset();
  if (error) return std::unexpected(std::move(*error));
  return std::optional<platform::bytes::Bytes>();
}

boost::asio::awaitable<ChunkResult> FileSource::next() {
  if (!file_) co_return std::optional<platform::bytes::Bytes>();
  std::size_t want = kChunkSize;
  if (expected_) {
    const std::uint64_t missing = *expected_ - std::min(*expected_, delivered_);
    if (missing == 0) co_return finish(std::nullopt);
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, missing));
  }
  auto chunk = co_await read(want);
  if (!chunk) co_return finish(std::move(chunk.error()));
  if (chunk->size() > 0) {
    position_ += chunk->size();
    delivered_ += chunk->size();
    co_return std::move(*chunk);
  }
  if (expected_ && delivered_ < *expected_) co_return finish(premature_end(*expected_, delivered_));
  co_return finish(std::nullopt);
}

boost::asio::awaitable<ChunkResult> StreamSource::next() {
  auto chunk = co_await reader_->next();
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));
  if (*chunk) {
    delivered_ += (*chunk)->size();
    co_return std::move(*chunk);
  }
  if (expected_ && delivered_ < *expected_)
    co_return std::unexpected(premature_end(*expected_, delivered_));
  co_return std::optional<platform::bytes::Bytes>();
}

boost::asio::awaitable<ChunkResult> DownloadStream::next() {
  if (!reader_) co_return std::optional<platform::bytes::Bytes>();
  co_return co_await reader_->next();
}

}  // namespace kiv_sdk
