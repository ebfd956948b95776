#include "orv_kiv_sdk/asynchronous/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orv_kiv_sdk::asynchronous::file {

namespace asio = boost::asio;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string os_error(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

}  // namespace

KivResult<OpenedFile> open_at_offset_blocking(const std::string& path, std::int64_t offset) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(KivError::client_error_with_cause(
        "open file error", KivErrorCauseKind::IoError, os_error(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(KivError::client_error_with_cause(
        "open file error", KivErrorCauseKind::IoError, os_error(errno)));
  }
  if (offset < 0) return std::unexpected(KivError::client_error("invalid offset for file stream"));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < static_cast<std::uint64_t>(offset))
    return std::unexpected(KivError::client_error("offset exceeds file size"));
  return OpenedFile{.size = size, .remaining = size - static_cast<std::uint64_t>(offset)};
}

asio::awaitable<KivResult<FileBody>> open_file_range(platform::async::Runtime& runtime,
                                                     std::string path, std::int64_t offset,
                                                     std::int64_t length) {
  // Built before the co_await: a capturing temporary inside the expression has
  // its captures destroyed twice by this compiler.
  auto job = [path, offset] { return open_at_offset_blocking(path, offset); };
  auto opened = co_await runtime.blocking(std::move(job));
  if (!opened) co_return std::unexpected(KivError::client_error("open file task join error"));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  std::uint64_t send = (*opened)->remaining;
  // A declared length beyond the file fails at send time as a short body.
  if (length >= 0) send = static_cast<std::uint64_t>(length);
  co_return FileBody{
      .path = std::move(path), .offset = static_cast<std::uint64_t>(offset), .length = send};
}

}  // namespace orv_kiv_sdk::asynchronous::file
