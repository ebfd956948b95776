// The native logging settings read from the six "kiv.log.*" Java system
// properties: trimmed values, their defaults, and the checks of numbers, the
// daily flag and the file prefix, plus the filter directives of the two files.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace kivnativeclient_jni::native_logging {

inline constexpr std::string_view kLevelProperty = "kiv.log.level";
inline constexpr std::string_view kDirectoryProperty = "kiv.log.directory";
inline constexpr std::string_view kPrefixProperty = "kiv.log.file.prefix";
inline constexpr std::string_view kMaxFileSizeProperty = "kiv.log.max.file.size";
inline constexpr std::string_view kRotateDailyProperty = "kiv.log.rotate.daily";
inline constexpr std::string_view kMaxFileNumberProperty = "kiv.log.max.file.number";

// In the order they are read.
inline constexpr std::string_view kLogProperties[] = {kLevelProperty,       kDirectoryProperty,
                                                      kPrefixProperty,      kMaxFileSizeProperty,
                                                      kRotateDailyProperty, kMaxFileNumberProperty};

// The set properties by name, untrimmed.
using PropertyValues = std::map<std::string, std::string, std::less<>>;

enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

// "trace", "debug", "info", "warn", "error", "off".
std::string_view level_text(LogLevel level);
// The facade level a sink keeps from; absent for off.
std::optional<platform::log::Level> facade_level(LogLevel level);

struct LogSettings {
  LogLevel level = LogLevel::Warn;
  std::optional<std::string> directory;
  std::string file_prefix = "kivnativeclient";
  std::uint64_t max_file_size = 31457280;
  bool rotate_daily = true;
  std::uint64_t max_file_number = 30;
};

// The trimmed value; absent when not set or empty after trimming.
std::optional<std::string> log_property(const PropertyValues& values, std::string_view name);
// "invalid {name}: expected an integer > 0" (or ">= 0").
std::expected<std::uint64_t, std::string> parse_log_number(const PropertyValues& values,
                                                           std::string_view name,
                                                           std::uint64_t fallback,
                                                           bool zero_allowed);
// Never fails: anything unknown is warn.
LogLevel parse_log_level(const PropertyValues& values);
// Every setting; fails with the text of a bad number or flag.
std::expected<LogSettings, std::string> read_settings(const PropertyValues& values);
// Letters, digits, ".", "_", "-"; not "." or "..".
bool is_valid_log_prefix(std::string_view prefix);

std::string common_log_name(std::string_view prefix);
std::string audit_log_name(std::string_view prefix);
std::string common_directives(LogLevel level, std::string_view audit_name);
std::string audit_directives(LogLevel level, std::string_view common_name);

}  // namespace kivnativeclient_jni::native_logging
