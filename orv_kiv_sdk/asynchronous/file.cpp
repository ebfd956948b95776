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

class FileBodyStream final : public platform::bytes::ByteStream {
 public:
  explicit FileBodyStream(FileBody body) : body_(std::move(body)) {}

  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    if (failure_) co_return std::unexpected(*failure_);
    if (delivered_ == body_.length) co_return std::nullopt;
    if (!body_.file || !body_.runtime) co_return fail("file body has no open file");
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(kFileChunkSize, body_.length - delivered_));
    // The job owns a share of the file: a cancelled wait leaves it valid.
    auto job = [file = body_.file, offset = body_.offset + delivered_, n] {
      return read_chunk_blocking(*file, offset, n);
    };
    auto joined = co_await body_.runtime->blocking(std::move(job));
    if (!joined) co_return fail(std::move(joined.error().message));
    if (!*joined) co_return fail(std::move(joined->error()));
    std::vector<std::uint8_t> data = std::move(**joined);
    if (data.empty())
      co_return fail(
          fmt::format("premature end, expected {}, actual {}", body_.length, delivered_));
    delivered_ += data.size();
    co_return Bytes::from_vector(std::move(data));
  }

 private:
  std::unexpected<std::string> fail(std::string text) {
    failure_ = std::move(text);
    body_.file.reset();
    return std::unexpected(*failure_);
  }

  FileBody body_;
  std::uint64_t delivered_ = 0;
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
