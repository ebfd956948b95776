// The library's file logging state: set up once per process (two files, common
// and audit, when started from Java), the targets records are written with, and
// the shutdown that flushes and stops the file writers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kiv_sdk/common/logging.h"

namespace kivnativeclient_core::common {

struct RollingSettings {
  std::uint64_t max_file_size = 31457280;
  std::uint64_t max_files = 30;
  bool daily_rotation = true;
};

// Only the first successful call in a process does anything; later calls drop
// their arguments. A failure (a folder or file that cannot be opened, a bad
// directive, a sink already installed) leaves logging unset, and a later call
// may try again. Absent rolling settings mean 30 MiB, 30 files, daily rotation.
std::expected<void, std::string> init_tracing_log(
    std::string_view directory, std::string_view common_target, std::string_view common_directives,
    std::string_view audit_target, std::string_view audit_directives,
    const std::vector<orv_kiv_sdk::common::LogFilePair>& further,
    std::optional<RollingSettings> rolling);

// Flushes and stops every file writer; a second call and a call before set-up
// succeed. Fails with "tracing log guard lock is poisoned".
std::expected<void, std::string> shutdown_tracing_logs();

// Target of the core's ordinary records: "common" before set-up.
std::string_view common_target();
// Target of audit records: "audit" before set-up.
std::string_view audit_target_name();

}  // namespace kivnativeclient_core::common
