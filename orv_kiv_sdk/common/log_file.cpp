/*
 * Keeps one file of a log series open for appending and switches to another by date or size. The
 * date and index name the file to open, and the size is counted in memory, so a write needs no
 * system call to learn it. create() sets these from the directory; after that write_all() runs the
 * rotation check, which opens the next file and prunes old ones before the record goes out. There
 * is no locking here, so threads that share an object must take turns.
 */
#include "orv_kiv_sdk/common/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text/os_error.h"

namespace orv_kiv_sdk::common {
namespace {

// An unsigned 32-bit decimal with one optional leading "+".
std::optional<std::uint32_t> parse_index(std::string_view text) {
  // from_chars accepts no leading plus, so one is dropped here; "+7" gives 7, while "++7" still
  // fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "7x", and the error code catches values beyond 32
  // bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The greatest index of today's files of the series; 0 when there is none.
std::uint32_t starting_index(const LogFileConfig& config, std::string_view date) {
  // The date and its closing dot are part of the head, so files of other days do not raise the
  // index.
  const std::string head = fmt::format("{}.{}.", config.file_prefix, date);
  constexpr std::string_view tail = ".log";
  std::uint32_t best = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(config.directory, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // The length check comes first because head and tail could share a dot: "app.2024-01-31.log"
    // has 18 characters, fewer than 15 + 4, and the subtraction below would wrap around.
    if (name.size() < head.size() + tail.size() || !name.starts_with(head) ||
        !name.ends_with(tail)) {
      continue;
    }
    auto middle =
        std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size());
    if (auto index = parse_index(middle)) best = std::max(best, *index);
  }
  return best;
}

}  // namespace

std::string utc_date_today() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  // Ten characters and the terminator, as in "2024-01-31", fit in the 16 bytes.
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &parts);
  return buffer;
}

std::string log_file_name(std::string_view prefix, std::string_view date, std::uint32_t index) {
  return fmt::format("{}.{}.{}{}", prefix, date, index, ".log");
}

RollingLogFile::RollingLogFile(LogFileConfig config, DateSource today)
    : config_(std::move(config)), today_(std::move(today)) {}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
RollingLogFile::RollingLogFile(RollingLogFile&& other) noexcept
    : config_(std::move(other.config_)),
      today_(std::move(other.today_)),
      date_(std::move(other.date_)),
      size_(other.size_),
      fd_(std::exchange(other.fd_, -1)),
      index_(other.index_) {}

RollingLogFile& RollingLogFile::operator=(RollingLogFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten, otherwise it would leak; the
    // self-assignment check keeps this from closing the file being moved.
    close_fd();
    config_ = std::move(other.config_);
    today_ = std::move(other.today_);
    date_ = std::move(other.date_);
    size_ = other.size_;
    fd_ = std::exchange(other.fd_, -1);
    index_ = other.index_;
  }
  return *this;
}

RollingLogFile::~RollingLogFile() { close_fd(); }

void RollingLogFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LogIoResult<RollingLogFile> RollingLogFile::create(LogFileConfig config, DateSource today) {
  std::error_code ec;
  // Log files hold no object data: the folder keeps the default 0777 before umask.
  std::filesystem::create_directories(config.directory, ec);
  if (ec) {
    return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  RollingLogFile file(std::move(config), std::move(today));
  // The order matters: the index search needs the date, and opening needs both. Pruning comes last
  // so that the file just opened is counted and recognized.
  file.date_ = file.today_();
  file.index_ = starting_index(file.config_, file.date_);
  if (auto opened = file.open_current(); !opened) return std::unexpected(opened.error());
  file.remove_old_files();
  return file;
}

std::filesystem::path RollingLogFile::current_path() const {
  return config_.directory / log_file_name(config_.file_prefix, date_, index_);
}

LogIoResult<void> RollingLogFile::open_current() {
  const std::string path = current_path().string();
  // O_CREAT without O_TRUNC continues an existing file after a restart, and O_APPEND puts each
  // write at its current end.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(platform::text::os_error_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, since close() may overwrite errno.
    int error = errno;
    ::close(fd);
    return std::unexpected(platform::text::os_error_text(error));
  }
  // The old descriptor is given up only once the new file is open and its size known; the early
  // returns above leave it untouched.
  close_fd();
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(info.st_size);
  return {};
}

void RollingLogFile::remove_old_files() const {
  if (config_.max_files == 0) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(config_.directory, ec);
  if (ec) return;
  const std::string head = config_.file_prefix + ".";
  // Built from the same date and index as current_path(), so it must be called after a successful
  // open to name the open file.
  const std::string open_name = log_file_name(config_.file_prefix, date_, index_);
  struct Candidate {
    std::filesystem::path path;
    struct timespec modified;
    bool is_open;
  };
  std::vector<Candidate> found;
  for (auto entry = it; entry != std::filesystem::directory_iterator(); entry.increment(ec)) {
    if (ec) break;
    const std::string name = entry->path().filename().string();
    if (name.size() < 4 || !name.starts_with(head) || !name.ends_with(".log")) continue;
    struct stat info {};
    // A file that cannot be examined, for instance because it has just vanished, is left out of
    // the count.
    if (::stat(entry->path().c_str(), &info) != 0) continue;
    found.push_back({entry->path(), info.st_mtim, name == open_name});
  }
  if (found.size() <= config_.max_files) return;
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    return a.modified.tv_nsec < b.modified.tv_nsec;
  });
  // With five files and a limit of 3, excess is 2, and the walk from the oldest removes two.
  std::size_t excess = found.size() - config_.max_files;
  for (const auto& candidate : found) {
    if (excess == 0) break;
    // Deleting the open file would send every later record to an unlinked file.
    if (candidate.is_open) continue;
    std::filesystem::remove(candidate.path, ec);
    --excess;
  }
}

LogIoResult<void> RollingLogFile::rotate_if_needed(std::size_t record_length) {
  std::string today = today_();
  // A new date wins over the size check: the index restarts at 0 even if the old file was full.
  // With daily rotation off, the date stays as create() set it.
  if (config_.daily_rotation && today != date_) {
    date_ = std::move(today);
    index_ = 0;
  } else if (size_ + record_length > config_.max_file_size) {
    index_ += 1;
  } else {
    return {};
  }
  if (auto opened = open_current(); !opened) return opened;
  remove_old_files();
  return {};
}

LogIoResult<void> RollingLogFile::write_all(std::string_view record) {
  // A failed rotation keeps the previous file open, so the record still lands.
  (void)rotate_if_needed(record.size());
  if (fd_ < 0) return std::unexpected(std::string("log file not open"));
  std::string_view rest = record;
  while (!rest.empty()) {
    ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(platform::text::os_error_text(errno));
    }
    if (written == 0) return std::unexpected(std::string("failed to write whole buffer"));
    // write() may take only part of the buffer; the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  size_ += record.size();
  return {};
}

}  // namespace orv_kiv_sdk::common
