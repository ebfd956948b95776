// The process-wide sink of the file logging: one layer per log file, each with
// its own filter and writer; a record is formatted once, as a line without
// colour codes, and queued to every file whose filter admits it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "orv_kiv_sdk/common/log_filter.h"
#include "orv_kiv_sdk/common/log_writer.h"
#include "platform/log/log.h"

namespace orv_kiv_sdk::common {

// "2024-05-06T07:08:09.123456Z  INFO target: message\n".
std::string format_log_line(const platform::log::Record& record,
                            std::chrono::system_clock::time_point when);

struct LogLayer {
  LogFilter filter;
  NonBlockingWriter writer;
};

class FileLogSink : public platform::log::Sink {
 public:
  explicit FileLogSink(std::vector<LogLayer> layers) : layers_(std::move(layers)) {}

  bool enabled(platform::log::Level level, std::string_view target) const override;
  void write(const platform::log::Record& record) override;

 private:
  std::vector<LogLayer> layers_;
};

}  // namespace orv_kiv_sdk::common
