// Rolling log files: one series "{prefix}.{date}.{index}.log" per prefix in a log
// directory, moved to the next index by size and to index 0 of a new UTC date
// each day, with the oldest files of the series removed beyond a retention count.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orv_kiv_sdk::common {

// Settings of one log file series; the member defaults are the defaults.
struct LogFileConfig {
  std::filesystem::path directory = "./logs";
  std::string file_prefix = "app";
  std::uint64_t max_file_size = 31457280;
  // 0 keeps every file.
  std::uint64_t max_files = 0;
  bool daily_rotation = true;
};

// I/O failures of the log files carry their display text.
template <class T>
using LogIoResult = std::expected<T, std::string>;

// Today's date in UTC as "%Y-%m-%d".
std::string utc_date_today();

// "{prefix}.{date}.{index}.log".
std::string log_file_name(std::string_view prefix, std::string_view date, std::uint32_t index);

class RollingLogFile {
 public:
  // Supplies today's UTC date text; replaced in tests to cross midnight.
  using DateSource = std::function<std::string()>;

  // Creates the directory, continues the highest-numbered file of today and
  // removes files beyond the retention count.
  static LogIoResult<RollingLogFile> create(LogFileConfig config,
                                            DateSource today = utc_date_today);

  RollingLogFile(RollingLogFile&& other) noexcept;
  RollingLogFile& operator=(RollingLogFile&& other) noexcept;
  RollingLogFile(const RollingLogFile&) = delete;
  RollingLogFile& operator=(const RollingLogFile&) = delete;
  ~RollingLogFile();

  // Writes one formatted record whole, after the rotation check.
  LogIoResult<void> write_all(std::string_view record);
  // Moves to a new file when the date changed (daily rotation) or when the
  // record would take the file past the maximum size.
  LogIoResult<void> rotate_if_needed(std::size_t record_length);
  // Opens the file named by the current date and index; on failure the
  // previously open file stays open, so records keep a home.
  LogIoResult<void> open_current();
  // Deletes the oldest files of the series (by modification time) beyond the
  // retention count; never the open file. Failures are ignored.
  void remove_old_files() const;

  const std::string& date() const { return date_; }
  std::uint32_t index() const { return index_; }
  std::uint64_t size() const { return size_; }
  bool is_open() const { return fd_ >= 0; }
  std::filesystem::path current_path() const;

 private:
  RollingLogFile(LogFileConfig config, DateSource today);
  void close_fd();

  LogFileConfig config_;
  DateSource today_;
  std::string date_;
  std::uint64_t size_ = 0;
  int fd_ = -1;
  std::uint32_t index_ = 0;
};

}  // namespace orv_kiv_sdk::common
