/*
 * Turns the raw property map into a LogSettings value and builds the log names and filter
 * directives that file logging is started with. Lookups go through log_property, which trims the
 * text and treats a blank value as unset, so the parsers deal only with a missing value or real
 * text. read_settings stops at the first bad number or flag and returns its message. The level and
 * the prefix pass through it without an error: an unknown level becomes warn, and the prefix has
 * its own check in is_valid_log_prefix. No state is kept between calls.
 */
#include "kivnativeclient_jni/native_logging/log_settings.h"

#include <charconv>

#include <fmt/format.h>

namespace kivnativeclient_jni::native_logging {
namespace {

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text and must not outlive it. Blank input ends as an
// empty view, because both loops test for emptiness before they touch a character.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only the ASCII letters change, so the result does not depend on the process locale and the
    // bytes of multi-byte UTF-8 characters stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "trace";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
    case LogLevel::Off:
      return "off";
  }
  return "warn";
}

std::optional<platform::log::Level> facade_level(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return platform::log::Level::Trace;
    case LogLevel::Debug:
      return platform::log::Level::Debug;
    case LogLevel::Info:
      return platform::log::Level::Info;
    case LogLevel::Warn:
      return platform::log::Level::Warn;
    case LogLevel::Error:
      return platform::log::Level::Error;
    case LogLevel::Off:
      return std::nullopt;
  }
  return platform::log::Level::Warn;
}

std::optional<std::string> log_property(const PropertyValues& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  std::string_view value = trim(it->second);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::expected<std::uint64_t, std::string> parse_log_number(const PropertyValues& values,
                                                           std::string_view name,
                                                           std::uint64_t fallback,
                                                           bool zero_allowed) {
  auto value = log_property(values, name);
  // The fallback is returned unchecked, so zero_allowed applies only to a number that was really
  // given.
  if (!value) return fallback;
  std::string_view digits = *value;
  // std::from_chars takes no leading plus, so one is dropped here. A lone "+" then has no digits
  // left, and "++5" still holds a plus; both fail the digit check.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t number = 0;
  bool valid = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (valid) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // A number too large for 64 bits is refused, not wrapped: 18446744073709551616 is one more
    // than the maximum, so from_chars reports out of range.
    valid = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!valid || (number == 0 && !zero_allowed)) {
    return std::unexpected(
        fmt::format("invalid {}: expected an integer {}", name, zero_allowed ? ">= 0" : "> 0"));
  }
  return number;
}

LogLevel parse_log_level(const PropertyValues& values) {
  auto value = log_property(values, kLevelProperty);
  if (!value) return LogLevel::Warn;
  const std::string name = ascii_upper(*value);
  if (name == "TRACE" || name == "ALL") return LogLevel::Trace;
  if (name == "DEBUG") return LogLevel::Debug;
  if (name == "INFO") return LogLevel::Info;
  if (name == "ERROR" || name == "FATAL") return LogLevel::Error;
  if (name == "OFF") return LogLevel::Off;
  // "WARN" has no test of its own and ends here together with the unknown names.
  return LogLevel::Warn;
}

std::expected<LogSettings, std::string> read_settings(const PropertyValues& values) {
  LogSettings settings;
  settings.level = parse_log_level(values);
  settings.directory = log_property(values, kDirectoryProperty);
  if (auto prefix = log_property(values, kPrefixProperty)) settings.file_prefix = *prefix;
  // The order of the checks decides which error is reported: size, then the daily flag, then the
  // file number. With a size of "0" and a flag of "yes", the caller sees only the size message.
  auto size = parse_log_number(values, kMaxFileSizeProperty, 31457280, false);
  if (!size) return std::unexpected(size.error());
  settings.max_file_size = *size;
  if (auto daily = log_property(values, kRotateDailyProperty)) {
    const std::string flag = ascii_lower(*daily);
    if (flag == "true") {
      settings.rotate_daily = true;
    } else if (flag == "false") {
      settings.rotate_daily = false;
    } else {
      return std::unexpected(
          fmt::format("invalid {}: expected true or false", kRotateDailyProperty));
    }
  }
  auto number = parse_log_number(values, kMaxFileNumberProperty, 30, true);
  if (!number) return std::unexpected(number.error());
  settings.max_file_number = *number;
  return settings;
}

bool is_valid_log_prefix(std::string_view prefix) {
  if (prefix.empty() || prefix == "." || prefix == "..") return false;
  for (char c : prefix) {
    // The test works on single bytes, so a non-ASCII letter fails on its first byte. Slash and
    // backslash fail too, which keeps an accepted prefix to one path component.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string common_log_name(std::string_view prefix) { return fmt::format("{}.common", prefix); }

std::string audit_log_name(std::string_view prefix) { return fmt::format("{}.audit", prefix); }

// The level text fills each {0} and the other log's name fills {1}. This string and
// audit_directives mirror each other: "audit" is off here and on there, and each switches off the
// name of the other log.
std::string common_directives(LogLevel level, std::string_view audit_name) {
  return fmt::format(
      "{0},common={0},kivnativeclient_core={0},orv_kiv_sdk={0},kiv_sdk={0},dravik_kiv={0},"
      "orv_pel_sdk={0},audit=off,{1}=off",
      level_text(level), audit_name);
}

std::string audit_directives(LogLevel level, std::string_view common_name) {
  return fmt::format("{0},audit={0},{1}=off", level_text(level), common_name);
}

}  // namespace kivnativeclient_jni::native_logging
