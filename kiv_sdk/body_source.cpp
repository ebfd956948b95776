/*
 * Opens local files for upload, in blocking or asynchronous mode, and yields their bytes as chunks
 * until none marks the end. Both public opens go through open_source, which opens, positions and
 * measures the file, then wraps it in a FileSource or a StreamSource. Each source counts what it
 * hands out and compares it with the expected length, if known, once the data stops.
 */
#include "kiv_sdk/body_source.h"

#include <algorithm>

#include <fmt/format.h>

namespace kiv_sdk {

std::string premature_end(std::uint64_t expected, std::uint64_t actual) {
  return fmt::format("premature end, expected {}, actual {}", expected, actual);
}

namespace {

namespace asio = boost::asio;
using platform::bytes::Bytes;

// The blocking mode's open, one pool job: the file opened and, for an upload
// from an offset, checked and positioned (closed again when that fails).
KivResult<reader::OpenedFile> open_positioned(const std::string& path,
                                              std::optional<std::int64_t> offset) {
  auto opened = reader::open_std_file(path);
  // A failed open and a whole-file open both leave here; without an offset the file is not
  // positioned at all.
  if (!opened || !offset) return opened;
  if (auto positioned = reader::seek_to_offset(*opened->file, opened->size, *offset); !positioned)
    return std::unexpected(std::move(positioned.error()));
  return opened;
}

// The bytes from `offset` to the end of a file of `size` (checked before).
std::optional<std::uint64_t> remaining(std::optional<std::uint64_t> size, std::int64_t offset) {
  // An unknown size stays unknown, which turns off the premature-end check in either source.
  if (!size) return std::nullopt;
  // The unsigned subtraction relies on 0 <= offset <= size, which positioning has enforced by now:
  // size 20000 and offset 11808 leave 8192.
  return *size - static_cast<std::uint64_t>(offset);
}

asio::awaitable<KivResult<OpenedSource>> open_source(platform::async::Runtime* runtime,
                                                     std::string path,
                                                     std::optional<std::int64_t> offset,
                                                     bool use_blocking_file_io) {
  // Used only for the length; offset itself stays optional, so an explicit 0 is still checked and
  // positioned.
  const std::int64_t start = offset.value_or(0);
  if (use_blocking_file_io) {
    KivResult<reader::OpenedFile> opened;
    if (!runtime) {
      opened = open_positioned(path, offset);
    } else {
      // Built before the co_await: a capturing temporary inside the expression
      // has its captures destroyed twice by this compiler.
      auto job = [path = std::move(path), offset] { return open_positioned(path, offset); };
      auto joined = co_await runtime->blocking(std::move(job));
      // Two layers of failure: this one means the pool did not run the job, while the open's own
      // error sits inside the joined value and is handled below.
      if (!joined) {
        co_return std::unexpected(KivError::client_error_with_cause(
            "open file task join error", orv_kiv_sdk::KivErrorCauseKind::DefaultError,
            std::move(joined.error().message)));
      }
      opened = std::move(*joined);
    }
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const std::optional<std::uint64_t> size = opened->size;
    co_return OpenedSource{
        std::make_unique<FileSource>(std::move(opened->file), remaining(size, start), runtime),
        size};
  }
  auto file = co_await reader::open_async_file(runtime, std::move(path));
  if (!file) co_return std::unexpected(std::move(file.error()));
  if (offset) {
    if (auto positioned = co_await file->seek(*offset); !positioned)
      co_return std::unexpected(std::move(positioned.error()));
  }
  // Taken before into_stream moves the file away. It is the size of the whole file, not of the
  // part after the offset.
  const std::optional<std::uint64_t> size = file->size();
  co_return OpenedSource{
      std::make_unique<StreamSource>(std::move(*file).into_stream(), remaining(size, start)), size};
}

}  // namespace

asio::awaitable<KivResult<OpenedSource>> FileSource::open_whole(platform::async::Runtime* runtime,
                                                                std::string path,
                                                                bool use_blocking_file_io) {
  // Path moves into open_source's own coroutine frame, so the awaitable may be started after this
  // call has returned.
  return open_source(runtime, std::move(path), std::nullopt, use_blocking_file_io);
}

asio::awaitable<KivResult<OpenedSource>> FileSource::open(platform::async::Runtime* runtime,
                                                          std::string path, std::int64_t offset,
                                                          bool use_blocking_file_io) {
  return open_source(runtime, std::move(path), offset, use_blocking_file_io);
}

// Closes the file (the last holder lets it go) and reports the end or `error`.
ChunkResult FileSource::finish(std::optional<std::string> error) {
  // An empty file_ is also the mark of being done: after an error has been reported once, next()
  // reports a plain end.
  file_.reset();
  if (error) return std::unexpected(std::move(*error));
  return std::optional<Bytes>();
}

asio::awaitable<ChunkResult> FileSource::next() {
  if (!file_) co_return std::optional<Bytes>();
  ReadResult read;
  // A read left in flight by an earlier call that never got past its join is picked up below.
  // Starting a second one would lose the first one's bytes and put bytes_read_ out of step with
  // the file position.
  if (!reading_.valid()) {
    std::size_t want = kChunkSize;
    if (content_length_) {
      if (bytes_read_ >= *content_length_) co_return finish(std::nullopt);
      // Caps the last read at what is missing: a length of 20000 is read as 8192, 8192 and 3616,
      // and bytes added to the file after opening are not sent.
      want =
          static_cast<std::size_t>(std::min<std::uint64_t>(want, *content_length_ - bytes_read_));
    }
    if (!runtime_) {
      read = reader::read_file_chunk(want, *file_);
    } else {
      auto job = [file = file_, want] { return reader::read_file_chunk(want, *file); };
      reading_ = runtime_->spawn_blocking(std::move(job));
    }
  }
  if (reading_.valid()) {
    auto joined = co_await reading_.join();
    // Cleared before the outcome is looked at, so a finished handle is not joined twice.
    reading_ = {};
    if (!joined) co_return finish(std::move(joined.error().message));
    read = std::move(*joined);
  }
  if (!read) co_return finish(std::move(read.error()));
  if (!read->empty()) {
    bytes_read_ += read->size();
    co_return std::move(*read);
  }
  // An empty read means the file ended. A file opened at 10000 bytes and cut to 9000 gives 8192,
  // 808, then "premature end, expected 10000, actual 9000".
  if (content_length_ && bytes_read_ < *content_length_)
    co_return finish(premature_end(*content_length_, bytes_read_));
  co_return finish(std::nullopt);
}

// Unlike FileSource, this does not cap the stream: expected_ only catches a short one, so a file
// that grew after opening is delivered to its new end.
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
