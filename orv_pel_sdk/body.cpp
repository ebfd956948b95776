#include "orv_pel_sdk/body.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/async/spawn.h"
#include "platform/http/body.h"
#include "platform/text/os_error.h"

namespace orv_pel_sdk {

namespace asio = boost::asio;

namespace {

std::string errno_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// Cuts the inner stream after `limit` bytes.
class BoundedStream final : public ByteStream {
 public:
  BoundedStream(std::unique_ptr<ByteStream> inner, std::uint64_t limit)
      : inner_(std::move(inner)), left_(limit) {}
  asio::awaitable<ChunkResult> next() override {
    if (left_ == 0) co_return std::nullopt;
    auto chunk = co_await inner_->next();
    if (!chunk || !*chunk) co_return chunk;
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
    cell_->store(0);
  }
  asio::awaitable<ChunkResult> next() override {
    auto chunk = co_await inner_->next();
    if (chunk && *chunk) {
      digest_.update((*chunk)->span());
      cell_->store(digest_.value());
    }
    co_return chunk;
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  CrcCell cell_;
  platform::crc::Crc64 digest_;
};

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

class FileChunkStream final : public ByteStream {
 public:
  FileChunkStream(FileHandle file, std::uint64_t remaining, std::size_t chunk_size,
                  std::optional<asio::any_io_executor> blocking)
      : file_(std::move(file)), remaining_(remaining), chunk_size_(chunk_size),
        blocking_(std::move(blocking)) {}

  asio::awaitable<ChunkResult> next() override {
    if (done_) co_return std::nullopt;
    if (remaining_ == 0) {
      finish();
      co_return std::nullopt;
    }
    std::expected<ChunkRead, std::string> read;
    if (blocking_) {
      auto task = platform::async::detail::launch_blocking(
          *blocking_, [file = std::move(file_), remaining = remaining_, size = chunk_size_]() mutable {
            return read_file_chunk(std::move(file), remaining, size);
          });
      auto joined = co_await task.join();
      if (!joined) {
        finish();
        co_return std::unexpected("blocking file read task failed: " + joined.error().message);
      }
      read = std::move(*joined);
    } else {
      read = read_file_chunk(std::move(file_), remaining_, chunk_size_);
    }
    if (!read) {
      finish();
      co_return std::unexpected(read.error());
    }
    if (!read->chunk) {
      finish();
      co_return std::nullopt;
    }
    file_ = std::move(read->file);
    remaining_ = read->remaining;
    co_return std::move(read->chunk);
  }

 private:
  void finish() {
    done_ = true;
    file_ = FileHandle();
  }

  FileHandle file_;
  std::uint64_t remaining_;
  std::size_t chunk_size_;
  std::optional<asio::any_io_executor> blocking_;
  bool done_ = false;
};

class CrcCheckedBody final : public ByteStream {
 public:
  CrcCheckedBody(std::unique_ptr<ByteStream> inner, std::uint64_t expected)
      : inner_(std::move(inner)), expected_(expected) {}
  asio::awaitable<ChunkResult> next() override {
    if (ended_) co_return std::nullopt;
    auto chunk = co_await inner_->next();
    if (!chunk) co_return chunk;
    if (*chunk) {
      digest_.update((*chunk)->span());
      co_return chunk;
    }
    ended_ = true;
    if (expected_ != 0 && digest_.value() != expected_) {
      co_return std::unexpected(fmt::format("CRC64 checksum mismatch: expected {}, got {}",
                                            expected_, digest_.value()));
    }
    co_return std::nullopt;
  }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::uint64_t expected_;
  platform::crc::Crc64 digest_;
  bool ended_ = false;
};

std::unique_ptr<ByteStream> wrap(std::unique_ptr<ByteStream> stream, const CrcCell& crc,
                                 std::shared_ptr<rate_limiter::RateLimiter> limiter) {
  if (crc) stream = std::make_unique<CrcRecordingStream>(std::move(stream), crc);
  return std::make_unique<rate_limiter::RateLimitedStream>(std::move(stream), std::move(limiter));
}

std::vector<Bytes> bounded(const std::vector<Bytes>& buffers, std::optional<std::uint64_t> limit) {
  std::vector<Bytes> out;
  std::uint64_t left = limit.value_or(kNoLength);
  for (const auto& b : buffers) {
    if (left == 0) break;
    out.push_back(b.size() > left ? b.slice(0, static_cast<std::size_t>(left)) : b);
    left -= out.back().size();
  }
  return out;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ChunkRead, std::string> read_file_chunk(FileHandle file, std::uint64_t remaining,
                                                      std::size_t chunk_size) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk_size));
  if (n == 0) return ChunkRead{0, std::nullopt, std::move(file)};
  std::vector<std::uint8_t> buffer(n);
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = ::read(file.get(), buffer.data() + filled, n - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));  // the file closes with `file`
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled == 0) return ChunkRead{0, std::nullopt, std::move(file)};
  buffer.resize(filled);
  return ChunkRead{remaining - filled, Bytes::from_vector(std::move(buffer)), std::move(file)};
}

std::unique_ptr<ByteStream> file_chunk_stream(FileHandle file, std::uint64_t remaining,
                                              std::size_t chunk_size,
                                              std::optional<asio::any_io_executor> blocking) {
  return std::make_unique<FileChunkStream>(std::move(file), remaining, chunk_size, std::move(blocking));
}

std::unique_ptr<ByteStream> one_shot_crc_body(Bytes buffer, CrcCell crc) {
  return std::make_unique<OneShotCrcBody>(std::move(buffer), std::move(crc));
}

std::unique_ptr<ByteStream> crc_checked_body(std::unique_ptr<ByteStream> inner, std::uint64_t expected) {
  return std::make_unique<CrcCheckedBody>(std::move(inner), expected);
}

std::expected<std::unique_ptr<ByteStream>, std::string> open_file_body(
    const std::string& path, std::optional<std::uint64_t> limit, bool async_file_io,
    std::optional<asio::any_io_executor> blocking) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(errno_text(errno));
  const std::uint64_t budget = limit.value_or(kNoLength);
  if (!async_file_io) return file_chunk_stream(std::move(file), budget, kFileChunkSize, std::move(blocking));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_text(errno));
  // A shorter file ends the body early rather than failing it.
  const std::uint64_t length = std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(st.st_size));
  return platform::http::file_range_body(path, 0, length, kFileChunkSize);
}

std::optional<std::uint64_t> body_content_length(const UploadBody& body) {
  if (const auto* b = std::get_if<Bytes>(&body.value)) return b->size();
  if (const auto* list = std::get_if<std::vector<Bytes>>(&body.value)) {
    std::uint64_t total = 0;
    for (const auto& b : *list) total += b.size();
    return total;
  }
  if (const auto* file = std::get_if<UploadBody::File>(&body.value)) {
    struct stat st {};
    if (::stat(file->path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  if (const auto* json = std::get_if<UploadBody::Json>(&body.value)) {
    if (json->document) return json->document->size();
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<ByteStream>, std::string> attempt_body(
    const UploadBody& body, std::optional<std::uint64_t> content_length, const CrcCell& crc,
    std::shared_ptr<rate_limiter::RateLimiter> limiter, bool async_file_io,
    std::optional<asio::any_io_executor> blocking) {
  const std::uint64_t limit = content_length.value_or(kNoLength);
  if (const auto* json = std::get_if<UploadBody::Json>(&body.value)) {
    if (!json->document) return nullptr;
    auto doc = Bytes::copy_of(std::string_view(*json->document).substr(0, static_cast<std::size_t>(
                                                   std::min<std::uint64_t>(limit, json->document->size()))));
    return platform::http::buffers_body({std::move(doc)});
  }
  if (const auto* b = std::get_if<Bytes>(&body.value)) {
    Bytes buffer = b->size() > limit ? b->slice(0, static_cast<std::size_t>(limit)) : *b;
    if (crc) return wrap(one_shot_crc_body(std::move(buffer), crc), nullptr, std::move(limiter));
    return wrap(platform::http::buffers_body({std::move(buffer)}), nullptr, std::move(limiter));
  }
  if (const auto* list = std::get_if<std::vector<Bytes>>(&body.value)) {
    return wrap(platform::http::buffers_body(bounded(*list, content_length)), crc, std::move(limiter));
  }
  if (const auto* file = std::get_if<UploadBody::File>(&body.value)) {
    auto stream = open_file_body(file->path, content_length, async_file_io, std::move(blocking));
    if (!stream) return std::unexpected(stream.error());
    return wrap(std::move(*stream), crc, std::move(limiter));
  }
  const auto& shared = std::get<UploadBody::Stream>(body.value);
  if (!shared || !*shared) return std::unexpected(std::string("the body stream was already sent"));
  std::unique_ptr<ByteStream> stream = std::move(*shared);
  if (content_length) stream = std::make_unique<BoundedStream>(std::move(stream), *content_length);
  return wrap(std::move(stream), crc, std::move(limiter));
}

}  // namespace orv_pel_sdk
