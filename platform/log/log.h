// The library's plain logging interface: records with a level and a run-time
// target go to one process-wide sink (the logging state), set up by the JNI layer
// or by a test. Without a sink, records are dropped.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  // Where the record was written; empty when unknown.
  std::string_view file = {};
  std::uint32_t line = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Replaces the process-wide sink; nullptr drops every record. Returns the old one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::source_location where = std::source_location::current());

// A checked format string together with the place of the call that gave it.
template <class... Args>
struct FormatAt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& text,  // NOLINT: implicit, so call sites pass plain literals
                     std::source_location where = std::source_location::current())
      : format(text), location(where) {}

  fmt::format_string<Args...> format;
  std::source_location location;
};

template <class... Args>
using format_at = FormatAt<std::type_identity_t<Args>...>;

template <class... Args>
void log(Level level, std::string_view target, format_at<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format.format, std::forward<Args>(args)...), format.location);
}

template <class... Args>
void trace(std::string_view target, format_at<Args...> f, Args&&... a) {
  log<Args...>(Level::Trace, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, format_at<Args...> f, Args&&... a) {
  log<Args...>(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, format_at<Args...> f, Args&&... a) {
  log<Args...>(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, format_at<Args...> f, Args&&... a) {
  log<Args...>(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void error(std::string_view target, format_at<Args...> f, Args&&... a) {
  log<Args...>(Level::Error, target, f, std::forward<Args>(a)...);
}

}  // namespace platform::log
