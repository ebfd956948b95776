#include "orv_kiv_sdk/asynchronous/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/text/os_error.h"

namespace orv_kiv_sdk::asynchronous::file {

namespace asio = boost::asio;
using platform::bytes::Bytes;

namespace {

KivError open_error(int errno_value) {
  return KivError::client_error_with_cause("open file error", KivErrorCauseKind::IoError,
                                           platform::text::os_error_text(errno_value));
}

// Reads run on the blocking pool a few chunks at a time, and the next read is
// started before the chunks of the last one are handed out, so the disk and
// the connection work at once and a chunk costs no thread hop of its own.
class FileBodyStream final : public platform::bytes::ByteStream {
 public:
  using Read = std::expected<std::vector<std::uint8_t>, std::string>;

  explicit FileBodyStream(FileBody body) : body_(std::move(body)) {}

  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    if (failure_) co_return std::unexpected(*failure_);
    if (delivered_ == body_.length) co_return std::nullopt;
    if (buffered_.size() == 0) {
      if (file_ended_)
        co_return fail(
            fmt::format("premature end, expected {}, actual {}", body_.length, delivered_));
      if (!body_.file || !body_.runtime) co_return fail("file body has no open file");
      if (!pending_) start_read();
      // Moved out first: a cancelled wait then leaves no half-joined handle.
      auto pending = std::move(*pending_);
      pending_.reset();
      auto joined = co_await pending.join();
      if (!joined) co_return fail(std::move(joined.error().message));
      if (!*joined) co_return fail(std::move(joined->error()));
      const std::size_t asked = next_read_size(delivered_);
      std::vector<std::uint8_t> data = std::move(**joined);
      file_ended_ = data.size() < asked;
      buffered_ = Bytes::from_vector(std::move(data));
      if (!file_ended_) start_read();
      if (buffered_.size() == 0)
        co_return fail(
            fmt::format("premature end, expected {}, actual {}", body_.length, delivered_));
    }
    Bytes chunk = buffered_.slice(0, kFileChunkSize);
    buffered_ = buffered_.slice_from(chunk.size());
    delivered_ += chunk.size();
    co_return chunk;
  }

 private:
  static constexpr std::uint64_t kChunksPerRead = 8;

  // What one read asks for when it starts `at` bytes into the body.
  std::size_t next_read_size(std::uint64_t at) const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(kChunksPerRead * kFileChunkSize, body_.length - at));
  }

  // The read after what is delivered and buffered; nothing when that is all.
  void start_read() {
    const std::uint64_t at = delivered_ + buffered_.size();
    if (at >= body_.length) return;
    // The job owns a share of the file: a cancelled or dropped wait leaves it valid.
    auto job = [file = body_.file, offset = body_.offset + at, n = next_read_size(at)] {
      return read_chunk_blocking(*file, offset, n);
    };
    pending_.emplace(body_.runtime->spawn_blocking(std::move(job)));
  }

  std::unexpected<std::string> fail(std::string text) {
    failure_ = std::move(text);
    pending_.reset();
    body_.file.reset();
    return std::unexpected(*failure_);
  }

  FileBody body_;
  std::uint64_t delivered_ = 0;
  Bytes buffered_;
  bool file_ended_ = false;
  std::optional<platform::async::JoinHandle<Read>> pending_;
  std::optional<std::string> failure_;
};

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

KivResult<OpenedFile> open_at_offset_blocking(const std::string& path, std::int64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(open_error(errno));
  auto file = std::make_shared<const OpenFile>(fd);
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) return std::unexpected(open_error(errno));
  if (offset < 0) return std::unexpected(KivError::client_error("invalid offset for file stream"));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < static_cast<std::uint64_t>(offset))
    return std::unexpected(KivError::client_error("offset exceeds file size"));
  return OpenedFile{.size = size,
                    .remaining = size - static_cast<std::uint64_t>(offset),
                    .file = std::move(file)};
}

std::expected<std::vector<std::uint8_t>, std::string> read_chunk_blocking(const OpenFile& file,
                                                                          std::uint64_t offset,
                                                                          std::size_t n) {
  std::vector<std::uint8_t> data(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t read =
        ::pread(file.fd(), data.data() + got, n - got, static_cast<off_t>(offset + got));
    if (read < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::text::os_error_text(errno));
    }
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  data.resize(got);
  return data;
}

asio::awaitable<KivResult<FileBody>> open_file_range(platform::async::Runtime& runtime,
                                                     std::string path, std::int64_t offset,
                                                     std::int64_t length) {
  // Built before the co_await: a capturing temporary inside the expression has
  // its captures destroyed twice by this compiler.
  auto job = [path = std::move(path), offset] { return open_at_offset_blocking(path, offset); };
  auto opened = co_await runtime.blocking(std::move(job));
  if (!opened)
    co_return std::unexpected(KivError::client_error_with_cause(
        "open file task join error", KivErrorCauseKind::DefaultError, opened.error().message));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  std::uint64_t send = (*opened)->remaining;
  // A declared length beyond the file fails at send time as a premature end.
  if (length >= 0) send = static_cast<std::uint64_t>(length);
  co_return FileBody{.file = std::move((*opened)->file),
                     .runtime = &runtime,
                     .offset = static_cast<std::uint64_t>(offset),
                     .length = send};
}

std::unique_ptr<platform::bytes::ByteStream> body_stream(FileBody body) {
  return std::make_unique<FileBodyStream>(std::move(body));
}

}  // namespace orv_kiv_sdk::asynchronous::file
