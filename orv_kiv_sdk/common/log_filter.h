// The record filter of one log file: comma-separated directives "target=level"
// (level a name or "off"); a directive applies to every target it begins, the
// longest matching directive decides, and a record no directive matches is dropped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"

namespace orv_kiv_sdk::common {

struct LogDirective {
  std::string target;
  // Absent: "off".
  std::optional<platform::log::Level> level;
};

class LogFilter {
 public:
  // Fails with the parse error's text (for example "invalid level 'loud' in directive 'a=loud'").
  static std::expected<LogFilter, std::string> parse(std::string_view text);

  bool enabled(platform::log::Level level, std::string_view target) const;
  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  // Longest target first; among equal targets the later directive first.
  std::vector<LogDirective> directives_;
};

}  // namespace orv_kiv_sdk::common
