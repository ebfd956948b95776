/*
 * Writes log records to standard error, filtered by a minimum level. write formats and colours the
 * record in a local string first and takes the mutex only for the output, so threads do not mix
 * their text and hold the lock briefly.
 */
#include "kivnativeclient_jni/native_logging/stderr_sink.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "orv_kiv_sdk/common/log_sink.h"

namespace kivnativeclient_jni::native_logging {
namespace {

const char* level_colour(platform::log::Level level) {
  switch (level) {
    case platform::log::Level::Trace:
      return "\x1b[35m";
    case platform::log::Level::Debug:
      return "\x1b[34m";
    case platform::log::Level::Info:
      return "\x1b[32m";
    case platform::log::Level::Warn:
      return "\x1b[33m";
    case platform::log::Level::Error:
      return "\x1b[31m";
  }
  return "";
}

}  // namespace

bool StderrSink::enabled(platform::log::Level level, std::string_view) const {
  return min_level_ && level >= *min_level_;
}

void StderrSink::write(const platform::log::Record& record) {
  std::string line = orv_kiv_sdk::common::format_log_line(record, std::chrono::system_clock::now());
  if (colour_) {
    const std::string name(platform::log::level_name(record.level));
    if (auto at = line.find(name); at != std::string::npos) {
      // The reset code goes in first because inserting at the front would shift the end of the
      // name. With "INFO" at position 10, the reset goes in at 14 and then the colour at 10.
      line.insert(at + name.size(), "\x1b[0m");
      line.insert(at, level_colour(record.level));
    }
  }
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool colour_wanted() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

}  // namespace kivnativeclient_jni::native_logging
