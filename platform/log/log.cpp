/*
 * Routes records to one process-wide sink held in a swappable cell; a lookup takes its own shared
 * reference, so a sink replaced meanwhile stays alive until the call using it returns.
 */
#include "platform/log/log.h"

#include "platform/sync/shared_cell.h"

namespace platform::log {
namespace {

platform::sync::SharedCell<Sink>& sink_slot() {
  // Built on first use, so static initialisers elsewhere can already log.
  static platform::sync::SharedCell<Sink> slot;
  return slot;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  return sink_slot().exchange(std::move(sink));
}

std::shared_ptr<Sink> current_sink() { return sink_slot().load(); }

bool enabled(Level level, std::string_view target) {
  auto sink = sink_slot().load();
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::source_location where) {
  // The level is asked again here because write() can be called directly, without the check in
  // log().
  if (auto sink = sink_slot().load(); sink && sink->enabled(level, target)) {
    sink->write(Record{level, target, message, where.file_name(), where.line()});
  }
}

}  // namespace platform::log
