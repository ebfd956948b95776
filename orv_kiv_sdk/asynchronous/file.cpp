#include "orv_kiv_sdk/asynchronous/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "platform/text/os_error.h"

namespace orv_kiv_sdk::asynchronous::file {

namespace asio = boost::asio;
using platform::bytes::Bytes;

namespace {

// Up to `n` bytes at `offset` into `data`; fewer only at the end of the file.
std::expected<std::size_t, std::string> read_into(const OpenFile& file, std::uint64_t offset,
                                                  std::uint8_t* data, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t read = ::pread(file.fd(), data + got, n - got, static_cast<off_t>(offset + got));
    if (read < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::text::os_error_text(errno));
    }
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got;
}

KivError open_error(int errno_value) {
  return KivError::client_error_with_cause("open file error", KivErrorCauseKind::IoError,
                                           platform::text::os_error_text(errno_value));
}

// The whole file range travels as slices of a few large reads: each read runs
// on the blocking pool into a buffer of its own, and up to kFileReadsAhead reads
// run ahead of the one being sent, so the disk and the connection work at once
// and a slice costs no thread hop of its own. Memory stays bounded by the reads
// in flight plus the one being sent.
class FileBodyStream final : public platform::bytes::ByteStream {
 public:
  explicit FileBodyStream(FileBody body) : body_(std::move(body)) {}

  asio::awaitable<std::expected<std::optional<Bytes>, std::string>> next() override {
    if (failure_) co_return std::unexpected(*failure_);
    if (body_.length && delivered_ == *body_.length) co_return std::nullopt;
    if (buffered_.size() == 0) {
      if (file_ended_) co_return at_file_end();
      if (!body_.file || !body_.runtime) co_return fail("file body has no open file");
      start_reads();
      // Bytes still due always have a read in flight; were none there, the body
      // fails instead of waiting on nothing.
      if (pending_.empty()) co_return fail(premature_end());
      // Moved out first: a cancelled wait then leaves no half-joined handle.
      auto pending = std::move(pending_.front());
      pending_.pop_front();
      auto joined = co_await pending.handle.join();
      if (!joined) co_return fail(std::move(joined.error().message));
      if (!*joined) co_return fail(std::move(joined->error()));
      Bytes data = std::move(**joined);
      if (data.size() < pending.asked) {
        // The file ends here: the reads started beyond it have nothing to give.
        file_ended_ = true;
        pending_.clear();
      }
      buffered_ = std::move(data);
      if (!file_ended_) start_reads();
      if (buffered_.size() == 0) co_return at_file_end();
    }
    Bytes chunk = buffered_.slice(0, kFileChunkSize);
    buffered_ = buffered_.slice_from(chunk.size());
    delivered_ += chunk.size();
    co_return chunk;
  }

 private:
  struct PendingRead {
    platform::async::JoinHandle<ReadResult> handle;
    std::size_t asked = 0;
  };

  std::string premature_end() const {
    return fmt::format("premature end, expected {}, actual {}", body_.length.value_or(0),
                       delivered_);
  }

  // Everything the file holds was delivered: the end of a body without a
  // length, a short file for one with a length still due.
  std::expected<std::optional<Bytes>, std::string> at_file_end() {
    if (body_.length) return fail(premature_end());
    body_.file.reset();
    return std::nullopt;
  }

  // Tops the reads in flight up to the read-ahead, up to the end of the range
  // (or, without a length, until a read finds the end of the file).
  void start_reads() {
    while (pending_.size() < kFileReadsAhead && (!body_.length || requested_ < *body_.length)) {
      const auto n = static_cast<std::size_t>(
          body_.length ? std::min<std::uint64_t>(kFileReadSize, *body_.length - requested_)
                       : kFileReadSize);
      // The job owns a share of the file: a cancelled or dropped wait leaves it valid.
      auto job = [file = body_.file, offset = body_.offset + requested_, n] {
        return read_bytes_blocking(*file, offset, n);
      };
      pending_.push_back({body_.runtime->spawn_blocking(std::move(job)), n});
      requested_ += n;
    }
  }

  std::unexpected<std::string> fail(std::string text) {
    failure_ = std::move(text);
    pending_.clear();
    buffered_ = Bytes();
    body_.file.reset();
    return std::unexpected(*failure_);
  }

  FileBody body_;
  std::uint64_t delivered_ = 0;
  // Where the next read starts, from the start of the range.
  std::uint64_t requested_ = 0;
  Bytes buffered_;
  bool file_ended_ = false;
  std::deque<PendingRead> pending_;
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
  std::optional<std::uint64_t> size;
  struct stat info {};
  if (::fstat(file->fd(), &info) == 0) size = static_cast<std::uint64_t>(info.st_size);
  return checked_at_offset(std::move(file), size, offset);
}

KivResult<OpenedFile> checked_at_offset(std::shared_ptr<const OpenFile> file,
                                        std::optional<std::uint64_t> size, std::int64_t offset) {
  if (offset < 0) return std::unexpected(KivError::client_error("invalid offset for file stream"));
  const auto start = static_cast<std::uint64_t>(offset);
  if (size && *size < start)
    return std::unexpected(KivError::client_error("offset exceeds file size"));
  std::optional<std::uint64_t> remaining;
  if (size) remaining = *size - start;
  return OpenedFile{.size = size, .remaining = remaining, .file = std::move(file)};
}

std::expected<std::vector<std::uint8_t>, std::string> read_chunk_blocking(const OpenFile& file,
                                                                          std::uint64_t offset,
                                                                          std::size_t n) {
  std::vector<std::uint8_t> data(n);
  auto got = read_into(file, offset, data.data(), n);
  if (!got) return std::unexpected(std::move(got.error()));
  data.resize(*got);
  return data;
}

ReadResult read_bytes_blocking(const OpenFile& file, std::uint64_t offset, std::size_t n) {
  // Not zero-filled: the read overwrites what the slice shows.
  std::shared_ptr<std::uint8_t[]> data = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  auto got = read_into(file, offset, data.get(), n);
  if (!got) return std::unexpected(std::move(got.error()));
  return Bytes::from_owner(data, std::span<const std::uint8_t>(data.get(), *got));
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
  std::optional<std::uint64_t> send = (*opened)->remaining;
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
