/*
 * Turns a log record into one text line and hands it to each file layer whose filter admits it.
 * The sink only queues; the disk work happens on the writer threads behind the layers.
 */
#include "orv_kiv_sdk/common/log_sink.h"

#include <ctime>

#include <fmt/format.h>

namespace orv_kiv_sdk::common {

std::string format_log_line(const platform::log::Record& record,
                            std::chrono::system_clock::time_point when) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Division truncates towards zero, so times before 1970 leave a negative remainder: -1
  // microsecond gives 0 s and -1, corrected here to -1 s and 999999.
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  const auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}:",
                                 parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                                 parts.tm_hour, parts.tm_min, parts.tm_sec, fraction,
                                 platform::log::level_name(record.level), record.target);
  if (record.file.empty()) return fmt::format("{} {}\n", stamp, record.message);
  return fmt::format("{} {}:{}: {}\n", stamp, record.file, record.line, record.message);
}

bool FileLogSink::enabled(platform::log::Level level, std::string_view target) const {
  for (const auto& layer : layers_) {
    if (layer.filter.enabled(level, target)) return true;
  }
  return false;
}

void FileLogSink::write(const platform::log::Record& record) {
  std::string line;
  for (const auto& layer : layers_) {
    // enabled only tells that some layer wants the record, so each filter is asked again.
    if (!layer.filter.enabled(record.level, record.target)) continue;
    // A formatted line ends in a newline and is never empty, so empty means not formatted yet.
    if (line.empty()) line = format_log_line(record, std::chrono::system_clock::now());
    layer.writer.try_write(line);
  }
}

}  // namespace orv_kiv_sdk::common
