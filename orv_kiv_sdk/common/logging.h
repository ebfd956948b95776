// File logging set-up of the library: opens one rolling log file per
// (name, directives) pair, each behind its own writer and filter, and installs
// them together as the process-wide log sink.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/common/log_writer.h"

namespace orv_kiv_sdk::common {

// A log file base name and the filter directives of that file.
struct LogFilePair {
  std::string name;
  std::string directives;
};

// Opens the default pair's file and every further pair with both parts non-empty,
// in that order, and installs the sink. Returns one guard per file in file order;
// fails (installing nothing) when a file cannot be opened, a filter does not parse,
// a writer cannot start or a process-wide sink is already installed.
std::expected<std::vector<WriterGuard>, std::string> init_logging(
    LogFilePair default_pair, const std::vector<LogFilePair>& further,
    const std::filesystem::path& directory, std::uint64_t max_file_size, bool daily_rotation,
    std::uint64_t max_files);

// The target of the public-cloud SDK's records: the default pair's name once
// logging was set up, "common" before.
std::string_view log_target();

}  // namespace orv_kiv_sdk::common
