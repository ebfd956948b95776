/*
 * Turns an upload body into a stream of chunks for one sending attempt, and offers checked and
 * file-backed streams for other uses. The content is cut to the requested length, then passed
 * through an optional CRC recorder and a rate limiter; JSON bodies skip those last two. Streams
 * are pulled by calling next(), which gives a chunk, an empty optional at the end, or an error
 * text. Local files are opened and read on the runtime's blocking pool when a runtime is given,
 * and otherwise directly in the calling coroutine. File descriptors have a single owner that moves
 * along with the work.
 */
#include "orv_pel_sdk/body.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/async/runtime.h"
#include "platform/http/body.h"
#include "platform/text/os_error.h"

namespace orv_pel_sdk {

namespace asio = boost::asio;

namespace {

// Combines the system's text with the number; on Linux ENOENT reads "No such file or directory (os
// error 2)".
std::string errno_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// What a blocking job that could not be joined reports: the asynchronous file
// facility's one text, or the named blocking task with the join error.
std::string join_failure(bool async_file_io, std::string_view task,
                         const platform::async::JoinError& error) {
  if (async_file_io) return "background task failed";
  return fmt::format("blocking {} task failed: {}", task, error.message);
}

std::expected<FileHandle, std::string> open_read_only(const std::string& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // errno is read straight after the failed open, before another call can overwrite it.
  if (!file) return std::unexpected(errno_text(errno));
  return file;
}

// Cuts the inner stream after `limit` bytes.
class BoundedStream final : public ByteStream {
 public:
  BoundedStream(std::unique_ptr<ByteStream> inner, std::uint64_t limit)
      : inner_(std::move(inner)), left_(limit) {}
  asio::awaitable<ChunkResult> next() override {
    // Once the limit is used up the inner stream is not asked again, so whatever it still holds
    // stays unread.
    if (left_ == 0) co_return std::nullopt;
    auto chunk = co_await inner_->next();
    // An error or an early end is passed on as it is; a stream shorter than the limit is not
    // reported here.
    if (!chunk || !*chunk) co_return chunk;
    // Trims the chunk that crosses the limit: with 3 bytes left, a chunk of 8 is cut to its first
    // 3 and the next call ends the stream.
    if ((*chunk)->size() > left_) **chunk = (*chunk)->slice(0, static_cast<std::size_t>(left_));
    left_ -= (*chunk)->size();
    co_return chunk;
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::uint64_t left_;
};

// Stores the CRC-64 of everything passed on after every chunk.
class CrcRecordingStream final : public ByteStream {
 public:
  CrcRecordingStream(std::unique_ptr<ByteStream> inner, CrcCell cell)
      : inner_(std::move(inner)), cell_(std::move(cell)) {
    // Clears the cell at the start, so a value left by an earlier attempt cannot be taken for this
    // one, even if no chunk follows.
    cell_->store(0);
  }
  asio::awaitable<ChunkResult> next() override {
    auto chunk = co_await inner_->next();
    if (chunk && *chunk) {
      digest_.update((*chunk)->span());
      // Stored before the chunk is handed out, so the cell already covers that chunk when the
      // consumer receives it.
      cell_->store(digest_.value());
    }
    co_return chunk;
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  CrcCell cell_;
  platform::crc::Crc64 digest_;
};

// Hands out a whole buffer as a single chunk and records its CRC at that moment. The cell doubles
// as the marker for "not yet sent": it is released with the chunk, and an empty cell means the
// end. Built without a cell, the stream would therefore give no data at all.
class OneShotCrcBody final : public ByteStream {
 public:
  OneShotCrcBody(Bytes buffer, CrcCell cell) : buffer_(std::move(buffer)), cell_(std::move(cell)) {}
  asio::awaitable<ChunkResult> next() override {
    if (!cell_) co_return std::nullopt;
    cell_->store(platform::crc::crc64(buffer_.span()));
    cell_.reset();
    co_return std::move(buffer_);
  }

 private:
  Bytes buffer_;
  CrcCell cell_;
};

// The file travels into each read job and back with its result, so a waiter
// that is cancelled or gone leaves the job owning it. On the pool the next read
// starts as a chunk is handed out, so the disk works while the chunk is sent:
// one read in flight, two chunks in memory at most.
class FileChunkStream final : public ByteStream {
 public:
  FileChunkStream(FileHandle file, std::uint64_t remaining, std::size_t chunk_size,
                  platform::async::Runtime* runtime, bool async_file_io)
      : file_(std::move(file)),
        remaining_(remaining),
        chunk_size_(chunk_size),
        runtime_(runtime),
        async_file_io_(async_file_io) {}

  asio::awaitable<ChunkResult> next() override {
    if (done_) co_return std::nullopt;
    // Covers a limit of zero as well as the end of a counted read; the file is closed without
    // another read.
    if (!pending_ && remaining_ == 0) {
      finish();
      co_return std::nullopt;
    }
    std::expected<ChunkRead, std::string> read;
    if (runtime_) {
      // The first read starts on the first call, not when the stream is built. Later calls
      // normally find a read already under way.
      if (!pending_) start_read();
      // Moved out first: a cancelled wait then leaves no half-joined handle.
      auto pending = std::move(*pending_);
      pending_.reset();
      auto joined = co_await pending.join();
      if (!joined) {
        finish();
        co_return std::unexpected(join_failure(async_file_io_, "file read", joined.error()));
      }
      read = std::move(*joined);
    } else {
      // Without a runtime the read blocks the calling thread, and nothing is read ahead.
      read = read_file_chunk(std::move(file_), remaining_, chunk_size_);
    }
    if (!read) {
      finish();
      co_return std::unexpected(read.error());
    }
    // No chunk means the file ended before the remaining count did, which is a normal end.
    if (!read->chunk) {
      finish();
      co_return std::nullopt;
    }
    // The file and the count must be put back before the next read starts, since start_read takes
    // both from these members.
    file_ = std::move(read->file);
    remaining_ = read->remaining;
    // After the final counted chunk no further read is started. With 10 bytes remaining and chunks
    // of 4, the reads give 4, 4 and 2.
    if (runtime_ && remaining_ > 0) start_read();
    co_return std::move(read->chunk);
  }

 private:
  using Read = std::expected<ChunkRead, std::string>;

  void start_read() {
    // The job captures the file and plain copies of the numbers, not this stream, so it can still
    // finish after the stream is destroyed.
    auto job = [file = std::move(file_), remaining = remaining_, size = chunk_size_]() mutable {
      return read_file_chunk(std::move(file), remaining, size);
    };
    pending_.emplace(runtime_->spawn_blocking(std::move(job)));
  }

  // Makes the end permanent: later calls return an empty optional, also after an error, and a file
  // still held here is closed.
  void finish() {
    done_ = true;
    pending_.reset();
    file_ = FileHandle();
  }

  FileHandle file_;
  std::uint64_t remaining_;
  std::size_t chunk_size_;
  platform::async::Runtime* runtime_;
  bool async_file_io_;
  std::optional<platform::async::JoinHandle<Read>> pending_;
  bool done_ = false;
};

// Passes chunks through while summing them and compares the sum when the inner stream ends. A
// mismatch thus surfaces after all the data has been handed out, so a consumer must read to the
// end before relying on the content. An expected value of 0 turns the comparison off.
class CrcCheckedBody final : public ByteStream {
 public:
  CrcCheckedBody(std::unique_ptr<ByteStream> inner, std::uint64_t expected)
      : inner_(std::move(inner)), expected_(expected) {}
  asio::awaitable<ChunkResult> next() override {
    if (ended_) co_return std::nullopt;
    auto chunk = co_await inner_->next();
    // An error from the inner stream is passed on without a comparison, since the sum covers only
    // part of the data.
    if (!chunk) co_return chunk;
    if (*chunk) {
      digest_.update((*chunk)->span());
      co_return chunk;
    }
    // Set before the comparison, so a mismatch is reported once and later calls give a plain end.
    ended_ = true;
    if (expected_ != 0 && digest_.value() != expected_) {
      co_return std::unexpected(
          fmt::format("CRC64 checksum mismatch: expected {}, got {}", expected_, digest_.value()));
    }
    co_return std::nullopt;
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::uint64_t expected_;
  platform::crc::Crc64 digest_;
  bool ended_ = false;
};

// The recorder sits inside the limiter, so the CRC covers a chunk when the limiter draws it.
// Without a cell the recorder is left out.
std::unique_ptr<ByteStream> wrap(std::unique_ptr<ByteStream> stream, const CrcCell& crc,
                                 std::shared_ptr<rate_limiter::RateLimiter> limiter) {
  if (crc) stream = std::make_unique<CrcRecordingStream>(std::move(stream), crc);
  return std::make_unique<rate_limiter::RateLimitedStream>(std::move(stream), std::move(limiter));
}

std::vector<Bytes> bounded(const std::vector<Bytes>& buffers, std::optional<std::uint64_t> limit) {
  std::vector<Bytes> out;
  // With no limit given, kNoLength takes its place, so one loop serves both cases.
  std::uint64_t left = limit.value_or(kNoLength);
  for (const auto& b : buffers) {
    if (left == 0) break;
    // The buffer that crosses the limit is sliced and later ones are dropped: sizes 4 and 5 with a
    // limit of 6 give 4 and 2.
    out.push_back(b.size() > left ? b.slice(0, static_cast<std::size_t>(left)) : b);
    left -= out.back().size();
  }
  return out;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Closes the old descriptor first and leaves -1 in the source, so the same descriptor is not
    // closed twice.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes the file by value and returns it with the chunk, so ownership follows the read. An empty
// chunk with a remaining count of 0 means the end; on an error the file is closed.
std::expected<ChunkRead, std::string> read_file_chunk(FileHandle file, std::uint64_t remaining,
                                                      std::size_t chunk_size) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk_size));
  if (n == 0) return ChunkRead{0, std::nullopt, std::move(file)};
  std::vector<std::uint8_t> buffer(n);
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the chunk is full or the
  // file ends.
  while (filled < n) {
    const ssize_t got = ::read(file.get(), buffer.data() + filled, n - filled);
    if (got < 0) {
      // A signal interrupted the call before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));  // the file closes with `file`
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled == 0) return ChunkRead{0, std::nullopt, std::move(file)};
  // Drops the zero-filled tail after a short last read, so it is not sent as file content. The
  // remaining count may stay above 0; the following read then finds the end.
  buffer.resize(filled);
  return ChunkRead{remaining - filled, Bytes::from_vector(std::move(buffer)), std::move(file)};
}

std::unique_ptr<ByteStream> file_chunk_stream(FileHandle file, std::uint64_t remaining,
                                              std::size_t chunk_size,
                                              platform::async::Runtime* runtime,
                                              bool async_file_io) {
  return std::make_unique<FileChunkStream>(std::move(file), remaining, chunk_size, runtime,
                                           async_file_io);
}

std::unique_ptr<ByteStream> one_shot_crc_body(Bytes buffer, CrcCell crc) {
  return std::make_unique<OneShotCrcBody>(std::move(buffer), std::move(crc));
}

std::unique_ptr<ByteStream> crc_checked_body(std::unique_ptr<ByteStream> inner,
                                             std::uint64_t expected) {
  return std::make_unique<CrcCheckedBody>(std::move(inner), expected);
}

asio::awaitable<BodyResult> open_file_body(platform::async::Runtime* runtime, std::string path,
                                           std::optional<std::uint64_t> limit, bool async_file_io) {
  std::expected<FileHandle, std::string> opened;
  if (runtime) {
    // The path moves into the job, which therefore does not depend on this coroutine while it
    // runs.
    auto job = [path = std::move(path)] { return open_read_only(path); };
    auto joined = co_await runtime->blocking(std::move(job));
    if (!joined)
      co_return std::unexpected(join_failure(async_file_io, "open upload file", joined.error()));
    opened = std::move(*joined);
  } else {
    opened = open_read_only(path);
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // A file shorter than the limit ends the body at its end rather than failing it.
  co_return file_chunk_stream(std::move(*opened), limit.value_or(kNoLength), kFileChunkSize,
                              runtime, async_file_io);
}

// Gives the full length where it can be known beforehand. A stream, a JSON body without a document
// and a file that cannot be examined give no value, which differs from a length of 0.
std::optional<std::uint64_t> body_content_length(const UploadBody& body) {
  if (const auto* b = std::get_if<Bytes>(&body.value)) return b->size();
  if (const auto* list = std::get_if<std::vector<Bytes>>(&body.value)) {
    std::uint64_t total = 0;
    for (const auto& b : *list) total += b.size();
    return total;
  }
  if (const auto* file = std::get_if<UploadBody::File>(&body.value)) {
    struct stat st {};
    // The size is that of the file at this moment; it is opened separately later, and may have
    // changed by then.
    if (::stat(file->path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  if (const auto* json = std::get_if<UploadBody::Json>(&body.value)) {
    if (json->document) return json->document->size();
  }
  return std::nullopt;
}

namespace {

// The bodies that need no file I/O: every kind but a local file.
BodyResult in_memory_body(const UploadBody& body, std::optional<std::uint64_t> content_length,
                          const CrcCell& crc, std::shared_ptr<rate_limiter::RateLimiter> limiter) {
  const std::uint64_t limit = content_length.value_or(kNoLength);
  if (const auto* json = std::get_if<UploadBody::Json>(&body.value)) {
    // A null body without an error stands for JSON with nothing to send.
    if (!json->document) return nullptr;
    auto doc = Bytes::copy_of(std::string_view(*json->document)
                                  .substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                 limit, json->document->size()))));
    return platform::http::buffers_body({std::move(doc)});
  }
  if (const auto* b = std::get_if<Bytes>(&body.value)) {
    Bytes buffer = b->size() > limit ? b->slice(0, static_cast<std::size_t>(limit)) : *b;
    // The one-shot body records the CRC itself, so wrap gets no cell; passing it would add a
    // second recorder.
    if (crc) return wrap(one_shot_crc_body(std::move(buffer), crc), nullptr, std::move(limiter));
    return wrap(platform::http::buffers_body({std::move(buffer)}), nullptr, std::move(limiter));
  }
  if (const auto* list = std::get_if<std::vector<Bytes>>(&body.value)) {
    return wrap(platform::http::buffers_body(bounded(*list, content_length)), crc,
                std::move(limiter));
  }
  const auto& shared = std::get<UploadBody::Stream>(body.value);
  if (!shared || !*shared) return std::unexpected(std::string("the body stream was already sent"));
  // Takes the stream out of its shared holder, so it can be sent once. A second attempt with the
  // same body gets the error above, whereas buffers, JSON and files can be built again.
  std::unique_ptr<ByteStream> stream = std::move(*shared);
  if (content_length) stream = std::make_unique<BoundedStream>(std::move(stream), *content_length);
  return wrap(std::move(stream), crc, std::move(limiter));
}

}  // namespace

// Builds a fresh body for one attempt. The body is held by reference, so the caller has to keep it
// alive until this coroutine has finished.
asio::awaitable<BodyResult> attempt_body(const UploadBody& body,
                                         std::optional<std::uint64_t> content_length, CrcCell crc,
                                         std::shared_ptr<rate_limiter::RateLimiter> limiter,
                                         bool async_file_io, platform::async::Runtime* runtime) {
  const auto* file = std::get_if<UploadBody::File>(&body.value);
  if (!file) co_return in_memory_body(body, content_length, crc, std::move(limiter));
  // The length limit is applied by the file stream itself through its remaining count, so no
  // BoundedStream is needed here.
  auto stream = co_await open_file_body(runtime, file->path, content_length, async_file_io);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return wrap(std::move(*stream), std::move(crc), std::move(limiter));
}

}  // namespace orv_pel_sdk
