// The log sink used when no log directory is configured (or file logging is
// unavailable): formatted records at or above one level go to standard error,
// with a coloured level unless NO_COLOR is set to a non-empty value.
#pragma once

#include <mutex>
#include <optional>

#include "platform/log/log.h"

namespace kivnativeclient_jni::native_logging {

class StderrSink : public platform::log::Sink {
 public:
  // An absent level keeps nothing.
  StderrSink(std::optional<platform::log::Level> min_level, bool colour)
      : min_level_(min_level), colour_(colour) {}

  bool enabled(platform::log::Level level, std::string_view target) const override;
  void write(const platform::log::Record& record) override;

 private:
  std::optional<platform::log::Level> min_level_;
  bool colour_;
  std::mutex mutex_;
};

// True unless NO_COLOR is set to a non-empty value.
bool colour_wanted();

}  // namespace kivnativeclient_jni::native_logging
