/*
 * Picks a token source from the environment and fetches a token from it on demand.
 * token_source_from_env() makes the choice, and TokenSource::token() then acts on the variant it
 * holds. A text or file token is parsed on each call before it is returned, and the file is read
 * anew each time. The agent branch passes on the mutex and cache that belong to the source.
 */
#include "jor_inner/token_source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "jor_inner/agent.h"
#include "platform/text/os_error.h"
#include "platform/text/utf8.h"

namespace jor_inner {
namespace {

// Follows symbolic links and accepts any kind of file. Every stat failure counts as absent,
// including a directory that may not be searched.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// On Linux, ENOENT gives "No such file or directory (os error 2)".
std::string errno_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Closes the descriptor on each of read_token_file's early returns. Copying is deleted because two
// owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_raw_env(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise. A variable that is set
  // but empty gives an empty string, not nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

JorResult<std::unique_ptr<TokenSource>> token_source_from_env(const RawEnvReader& env,
                                                              std::string_view default_socket) {
  // A value that is not UTF-8 falls through to the next source. An empty one is still chosen here
  // and is judged only when token() parses it.
  if (auto text = env("SEC_TOKEN_STRING"); text && platform::text::is_valid_utf8(*text)) {
    return std::make_unique<TokenSource>(TokenSource::Text{std::move(*text)});
  }
  if (auto socket = env("JOR_AGENT_SOCKET_PATH");
      socket && !socket->empty() && path_exists(*socket)) {
    return std::make_unique<TokenSource>(TokenSource::Agent{.socket_path = std::move(*socket)});
  }
  if (const std::string builtin(default_socket); path_exists(builtin)) {
    return std::make_unique<TokenSource>(TokenSource::Agent{.socket_path = builtin});
  }
  if (auto path = env("SEC_TOKEN_PATH"); path && !path->empty() && path_exists(*path)) {
    return std::make_unique<TokenSource>(TokenSource::File{std::move(*path)});
  }
  return std::unexpected(JorError::no_token_source());
}

JorResult<std::string> read_token_file(const std::string& path) {
  // Non-blocking, so that opening a FIFO never waits for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // The message is built before `fd` is destroyed, so a close cannot overwrite errno first.
  if (fd.get() < 0) return std::unexpected(JorError::read_token_source(errno_text(errno)));
  struct stat st {};
  // The open descriptor is examined instead of the path, so the type checked belongs to the very
  // file that is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(JorError::read_token_source(errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(JorError::read_token_source("the token path is not a regular file"));
  }
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(JorError::read_token_source(errno_text(errno)));
    }
    if (n == 0) break;
    // Counts the bytes actually read, so a file that grows meanwhile is caught too. Eight full
    // buffers make exactly 65536 bytes and pass; one byte more is refused before it is appended.
    if (content.size() + static_cast<std::size_t>(n) > kMaxTokenFileSize) {
      return std::unexpected(JorError::read_token_source(
          fmt::format("the token file is larger than {} bytes", kMaxTokenFileSize)));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (!platform::text::is_valid_utf8(content)) {
    return std::unexpected(JorError::read_token_source("stream did not contain valid UTF-8"));
  }
  return content;
}

boost::asio::awaitable<JorResult<std::string>> TokenSource::token(
    platform::async::Runtime* runtime) {
  if (auto* text = std::get_if<Text>(&value_)) {
    if (auto expiry = parse_jwt_svid(text->token); !expiry) {
      co_return std::unexpected(std::move(expiry.error()));
    }
    co_return text->token;
  }
  if (auto* file = std::get_if<File>(&value_)) {
    JorResult<std::string> content;
    if (!runtime) {
      content = read_token_file(file->path);
    } else {
      // Built before the co_await: a capturing temporary inside the expression
      // has its captures destroyed twice by this compiler.
      auto job = [path = file->path] { return read_token_file(path); };
      // The job owns a copy of the path, so the pool thread reads nothing from this object.
      auto joined = co_await runtime->blocking(std::move(job));
      // There are two layers of failure: `joined` tells whether the job ran, and the result inside
      // it whether the read succeeded.
      if (!joined) co_return std::unexpected(JorError::read_token_source("background task failed"));
      content = std::move(*joined);
    }
    if (!content) co_return std::unexpected(std::move(content.error()));
    if (auto expiry = parse_jwt_svid(*content); !expiry) {
      co_return std::unexpected(std::move(expiry.error()));
    }
    co_return std::move(*content);
  }
  auto& agent = std::get<Agent>(value_);
  // The mutex and cache belong to this object, so the TokenSource must stay alive until the
  // awaited call has finished.
  co_return co_await agent::agent_token(agent.socket_path, *agent.mutex, *agent.cache, agent.limit);
}

}  // namespace jor_inner
