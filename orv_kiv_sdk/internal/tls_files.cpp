/*
 * Loads PEM text from disk and turns it into the TLS objects of the HTTP layer. Both builders go
 * through read_whole_file, pass its error on unchanged, and then hand the text to a from_pem
 * parser whose failure becomes the cause of a client error. The identity builder may first join
 * two files into one PEM text.
 */
#include "orv_kiv_sdk/internal/tls_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/text/os_error.h"

namespace orv_kiv_sdk::internal {
namespace {

// Sole owner of a descriptor, so every return path of the reader closes it. Copying is deleted
// because two owners would close the same number twice; a negative value from a failed open is
// skipped.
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

KivError io_error(std::string message, int errno_value) {
  return KivError::client_error_with_cause(std::move(message), KivErrorCauseKind::IoError,
                                           platform::text::os_error_text(errno_value));
}

}  // namespace

KivResult<std::string> read_whole_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program the process later executes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(io_error(fmt::format("open file {} error", path), errno));
  std::string bytes;
  char chunk[16 * 1024];
  while (true) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    // Zero means end of file, so an empty file yields an empty string, not an error.
    if (got == 0) return bytes;
    if (got < 0) {
      // A signal interrupted the read before any data arrived; the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(io_error(fmt::format("read file {} error", path), errno));
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

KivResult<platform::http::TlsIdentity> build_identity(const std::string& identity_path,
                                                      const std::string& key_path) {
  auto pem = read_whole_file(identity_path);
  if (!pem) return std::unexpected(std::move(pem.error()));
  // When both paths are equal the file already supplied the key, and reading it again would append
  // everything twice.
  if (!key_path.empty() && key_path != identity_path) {
    auto key = read_whole_file(key_path);
    if (!key) return std::unexpected(std::move(key.error()));
    // Without the line break, the last END line of the first file would run into the BEGIN line of
    // the key.
    if (!pem->empty() && pem->back() != '\n') pem->push_back('\n');
    *pem += *key;
  }
  auto identity = platform::http::TlsIdentity::from_pem(*pem);
  // The cause names the kind of failure only, never the key's bytes.
  if (!identity)
    return std::unexpected(KivError::client_error_with_cause(
        "build identity error", KivErrorCauseKind::IoError, identity.error().to_string()));
  return std::move(*identity);
}

KivResult<platform::http::TrustedCertificate> build_certificate(const std::string& path) {
  auto pem = read_whole_file(path);
  if (!pem) return std::unexpected(std::move(pem.error()));
  auto roots = platform::http::TrustedCertificate::from_pem(*pem);
  if (!roots)
    return std::unexpected(KivError::client_error_with_cause(
        "build certificate error", KivErrorCauseKind::IoError, roots.error().to_string()));
  return std::move(*roots);
}

}  // namespace orv_kiv_sdk::internal
