/*
 * Supplies request bodies as streams, either from buffers in memory or from a range of a local
 * file, and collects a stream into one string. Both sources answer next() with a chunk, with
 * nullopt once they are used up, or with an error text. read_to_end pulls until it meets nullopt
 * or an error and keeps the total within a limit.
 */
#include "platform/http/body.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace platform::http {
namespace asio = boost::asio;
using bytes::Bytes;
using Chunk = std::expected<std::optional<Bytes>, std::string>;

namespace {

class BuffersBody final : public bytes::ByteStream {
 public:
  explicit BuffersBody(std::vector<Bytes> buffers) : buffers_(std::move(buffers)) {}
  // Empty buffers are skipped rather than handed out, and each buffer is moved out as it is passed
  // on, so the stream can be read only once.
  asio::awaitable<Chunk> next() override {
    while (index_ < buffers_.size() && buffers_[index_].empty()) ++index_;
    if (index_ == buffers_.size()) co_return std::nullopt;
    co_return std::move(buffers_[index_++]);
  }

 private:
  std::vector<Bytes> buffers_;
  std::size_t index_ = 0;
};

class FileRangeBody final : public bytes::ByteStream {
 public:
  // A chunk size of 0 is raised to 1, since reads of no bytes would never bring remaining_ down.
  FileRangeBody(std::string path, std::uint64_t offset, std::uint64_t length, std::size_t chunk)
      : path_(std::move(path)), offset_(offset), remaining_(length), chunk_(chunk ? chunk : 1) {}
  ~FileRangeBody() override {
    if (fd_ >= 0) ::close(fd_);
  }

  asio::awaitable<Chunk> next() override {
    // A failure is final: later pulls repeat the same text instead of trying the file again.
    if (!failure_.empty()) co_return std::unexpected(failure_);
    // Checked before the open, so a range of length 0 ends at once even when the file does not
    // exist.
    if (remaining_ == 0) co_return std::nullopt;
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) co_return fail("open", errno);
    }
    // With 10 bytes left and chunks of 4, the pulls ask for 4, 4 and then 2.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_));
    std::vector<std::uint8_t> data(want);
    std::size_t got = 0;
    // pread may return fewer bytes than asked for, so the loop goes on until the chunk is full.
    while (got < want) {
      const ssize_t n =
          ::pread(fd_, data.data() + got, want - got, static_cast<off_t>(offset_ + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        co_return fail("read", errno);
      }
      if (n == 0) {
        // remaining_ moves only after a full chunk, so the bytes already read into this one are
        // subtracted here.
        failure_ = fmt::format("file {} ended {} bytes before the end of the body", path_,
                               remaining_ - got);
        co_return std::unexpected(failure_);
      }
      got += static_cast<std::size_t>(n);
    }
    offset_ += want;
    remaining_ -= want;
    co_return Bytes::from_vector(std::move(data));
  }

 private:
  std::unexpected<std::string> fail(const char* what, int err) {
    failure_ =
        fmt::format("cannot {} file {}: {} (os error {})", what, path_, std::strerror(err), err);
    return std::unexpected(failure_);
  }

  std::string path_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::size_t chunk_;
  int fd_ = -1;
  std::string failure_;
};

}  // namespace

std::unique_ptr<bytes::ByteStream> buffers_body(std::vector<Bytes> buffers) {
  return std::make_unique<BuffersBody>(std::move(buffers));
}

std::unique_ptr<bytes::ByteStream> file_range_body(std::string path, std::uint64_t offset,
                                                   std::uint64_t length, std::size_t chunk_size) {
  return std::make_unique<FileRangeBody>(std::move(path), offset, length, chunk_size);
}

asio::awaitable<std::expected<std::string, std::string>> read_to_end(bytes::ByteStream& stream,
                                                                     std::size_t limit) {
  std::string out;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return out;
    // out never grows past limit, so the subtraction cannot wrap, and a body of exactly limit
    // bytes is accepted.
    if ((*chunk)->size() > limit - out.size()) {
      co_return std::unexpected(fmt::format("body exceeds the limit of {} bytes", limit));
    }
    out.append((*chunk)->view());
  }
}

}  // namespace platform::http
