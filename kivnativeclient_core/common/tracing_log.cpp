/*
 * Keeps the process-wide logging state in one cell. Set-up fills it under a mutex and then raises
 * an atomic flag; the target accessors and the shutdown go through that flag without taking the
 * set-up mutex. Shutdown removes only the writer guards, so the targets stay as they were and a
 * later set-up call still does nothing.
 */
#include "kivnativeclient_core/common/tracing_log.h"

#include <atomic>
#include <mutex>

#include "kivnativeclient_core/common/poison_mutex.h"
#include "orv_kiv_sdk/common/no_destructor.h"

namespace kivnativeclient_core::common {
namespace {

using orv_kiv_sdk::common::LogFilePair;
using orv_kiv_sdk::common::WriterGuard;

// The targets do not change once `ready` is set, so views of them can be handed out without a
// lock. Only `guards` changes later, under `guards_mutex`.
struct LoggingState {
  std::string common_target;
  std::string audit_target;
  PoisonMutex guards_mutex;
  std::vector<WriterGuard> guards;
};

// Written once under `setup_mutex`, published through `ready`, never destroyed.
struct LoggingCell {
  std::mutex setup_mutex;
  std::atomic<bool> ready{false};
  std::optional<LoggingState> state;
};

LoggingCell& cell() {
  static orv_kiv_sdk::common::NoDestructor<LoggingCell> logging;
  return logging.get();
}

// The acquire load pairs with the release store in init_tracing_log: whoever sees the flag also
// sees the filled state.
LoggingState* state() {
  LoggingCell& c = cell();
  return c.ready.load(std::memory_order_acquire) ? &*c.state : nullptr;
}

}  // namespace

std::expected<void, std::string> init_tracing_log(
    std::string_view directory, std::string_view common_target, std::string_view common_directives,
    std::string_view audit_target, std::string_view audit_directives,
    const std::vector<LogFilePair>& further, std::optional<RollingSettings> rolling) {
  LoggingCell& c = cell();
  std::lock_guard lock(c.setup_mutex);
  if (c.ready.load(std::memory_order_acquire)) return {};
  RollingSettings settings = rolling.value_or(RollingSettings{});
  std::vector<LogFilePair> pairs{{std::string(audit_target), std::string(audit_directives)}};
  pairs.insert(pairs.end(), further.begin(), further.end());
  auto guards = orv_kiv_sdk::common::init_logging(
      {std::string(common_target), std::string(common_directives)}, pairs, std::string(directory),
      settings.max_file_size, settings.daily_rotation, settings.max_files);
  if (!guards) return std::unexpected(guards.error());
  // Built in place, because the mutex inside makes LoggingState impossible to copy or move.
  c.state.emplace();
  c.state->common_target = common_target;
  c.state->audit_target = audit_target;
  c.state->guards = std::move(*guards);
  // Must come last, since readers check only this flag before they dereference `state`.
  c.ready.store(true, std::memory_order_release);
  return {};
}

std::expected<void, std::string> shutdown_tracing_logs() {
  LoggingState* s = state();
  if (!s) return {};
  // Swapped out under the lock but destroyed outside it, so flushing does not hold the mutex. A
  // second call finds an empty vector.
  std::vector<WriterGuard> taken;
  {
    auto guard = s->guards_mutex.lock();
    if (!guard) return std::unexpected(std::string("tracing log guard lock is poisoned"));
    taken.swap(s->guards);
  }
  // Each guard flushes and stops its writer as it goes, in file order.
  for (auto& g : taken) {
    // Ends each guard within its own iteration; the vector's destructor alone would not promise an
    // order.
    WriterGuard dropped = std::move(g);
  }
  return {};
}

std::string_view common_target() {
  if (LoggingState* s = state()) return s->common_target;
  return "common";
}

std::string_view audit_target_name() {
  if (LoggingState* s = state()) return s->audit_target;
  return "audit";
}

}  // namespace kivnativeclient_core::common
