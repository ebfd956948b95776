/*
 * Sets up file logging for the whole process. For each usable pair, init_logging opens a rolling
 * file, starts a writer thread on it and parses a filter; the finished layers become one sink,
 * installed last so that an early failure leaves no sink behind. The guards go to the caller, who
 * decides how long the writers run. The SDK's log target is kept separately and can be read from
 * any thread.
 */
#include "orv_kiv_sdk/common/logging.h"

#include <atomic>
#include <mutex>

#include "orv_kiv_sdk/common/log_file.h"
#include "orv_kiv_sdk/common/log_sink.h"
#include "orv_kiv_sdk/common/no_destructor.h"
#include "platform/log/log.h"

namespace orv_kiv_sdk::common {
namespace {

// The value is written once, before set turns true, and not changed afterwards, so readers need no
// lock.
struct SdkTarget {
  std::once_flag once;
  std::atomic<bool> set{false};
  std::string value;
};

SdkTarget& sdk_target() {
  static NoDestructor<SdkTarget> target;
  return target.get();
}

void set_sdk_target(const std::string& name) {
  SdkTarget& target = sdk_target();
  // The first call in the process fixes the name; later calls leave it as it is.
  std::call_once(target.once, [&] {
    target.value = name;
    target.set.store(true, std::memory_order_release);
  });
}

// Connects the rolling file to the writer thread, the only caller, so the file needs no lock here.
class RollingFileOutput : public RecordOutput {
 public:
  explicit RollingFileOutput(RollingLogFile file) : file_(std::move(file)) {}
  // A failed write loses this record only.
  void write_record(std::string_view record) override { (void)file_.write_all(record); }

 private:
  RollingLogFile file_;
};

}  // namespace

std::string_view log_target() {
  SdkTarget& target = sdk_target();
  // Acquire pairs with the release store, so a reader that sees true also sees the complete name.
  // The returned view stays valid because the storage is never destroyed.
  if (target.set.load(std::memory_order_acquire)) return target.value;
  return "common";
}

std::expected<std::vector<WriterGuard>, std::string> init_logging(
    LogFilePair default_pair, const std::vector<LogFilePair>& further,
    const std::filesystem::path& directory, std::uint64_t max_file_size, bool daily_rotation,
    std::uint64_t max_files) {
  if (default_pair.name.empty()) default_pair.name = "common";
  if (default_pair.directives.empty()) default_pair.directives = "warn";
  set_sdk_target(default_pair.name);

  std::vector<LogFilePair> files{std::move(default_pair)};
  for (const auto& pair : further) {
    if (!pair.name.empty() && !pair.directives.empty()) files.push_back(pair);
  }

  std::vector<WriterGuard> guards;
  std::vector<LogLayer> layers;
  for (const auto& pair : files) {
    LogFileConfig config{.directory = directory,
                         .file_prefix = pair.name,
                         .max_file_size = max_file_size,
                         .max_files = max_files,
                         .daily_rotation = daily_rotation};
    auto file = RollingLogFile::create(std::move(config));
    // Returning early destroys the guards collected so far, which stops the writers already
    // started.
    if (!file) return std::unexpected(file.error());
    auto started = start_writer(std::make_unique<RollingFileOutput>(std::move(*file)));
    if (!started) return std::unexpected(started.error());
    guards.push_back(std::move(started->guard));
    // The pair's name goes in front, so a leading bare level applies to that name: "app" with
    // "info,x=debug" becomes "app=info,x=debug".
    auto filter = LogFilter::parse(pair.name + "=" + pair.directives);
    if (!filter) return std::unexpected("invalid tracing log directive: " + filter.error());
    layers.push_back({std::move(*filter), std::move(started->writer)});
  }
  if (platform::log::current_sink()) {
    return std::unexpected(std::string(
        "failed to set global default subscriber: a process-wide log sink is already installed"));
  }
  platform::log::set_sink(std::make_shared<FileLogSink>(std::move(layers)));
  // The caller must keep the guards while logging: once one is dropped, its writer refuses further
  // records although the sink stays installed.
  return guards;
}

}  // namespace orv_kiv_sdk::common
