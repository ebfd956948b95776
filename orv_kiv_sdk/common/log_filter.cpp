/*
 * Turns a comma-separated list of directives into a filter and answers whether a record of a given
 * level and target is let through. Parsing does the ordering work: directives end up sorted by
 * target length, longest first, so the lookup can stop at its first prefix match. A malformed
 * directive fails the whole parse, and the error text quotes it.
 */
#include "orv_kiv_sdk/common/log_filter.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace orv_kiv_sdk::common {
namespace {

using platform::log::Level;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A level name, or "off" as an empty level; false when the word is no level.
bool parse_level(std::string_view word, std::optional<Level>& level) {
  const std::string name = lower(word);
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [text, value] : kNames) {
    if (name == text) {
      level = value;
      return true;
    }
  }
  // Reached for "off" and for unknown words alike; only the return value tells them apart.
  level.reset();
  return name == "off";
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::expected<LogFilter, std::string> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  // Empty text passes once and yields no directives. After the last directive, start is size + 1,
  // which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view directive = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;
    std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // A bare level applies to every target; a bare target admits all its records.
      if (std::optional<Level> level; parse_level(directive, level)) {
        filter.directives_.push_back({"", level});
      } else {
        filter.directives_.push_back({std::string(directive), Level::Trace});
      }
      continue;
    }
    std::string_view target = trim(directive.substr(0, equals));
    std::string_view level_text = trim(directive.substr(equals + 1));
    if (target.empty()) {
      return std::unexpected(fmt::format("missing target in directive '{}'", directive));
    }
    std::optional<Level> level;
    if (!parse_level(level_text, level)) {
      return std::unexpected(
          fmt::format("invalid level '{}' in directive '{}'", level_text, directive));
    }
    filter.directives_.push_back({std::string(target), level});
  }
  // Stable sort keeps the given order among equal lengths; reverse it so that a
  // later directive for the same target overrides an earlier one.
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  // For "net=info,net=debug" the reversal puts debug first, and the stable sort leaves it there,
  // so debug applies.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const LogDirective& a, const LogDirective& b) {
                     return a.target.size() > b.target.size();
                   });
  return filter;
}

// The first match decides alone. With "info,net=off", target "net.http" meets "net" first and is
// refused, while "db" falls through to the bare level, whose empty target is a prefix of
// everything. Without a match the record is refused.
bool LogFilter::enabled(Level level, std::string_view target) const {
  for (const auto& directive : directives_) {
    if (target.starts_with(directive.target)) {
      return directive.level && level >= *directive.level;
    }
  }
  return false;
}

}  // namespace orv_kiv_sdk::common
