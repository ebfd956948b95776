// Command-line options of the kiv-internal-emulator binary.
#pragma once

#include "emulator/internal/internal_emulator.h"

#include <expected>
#include <string>
#include <vector>

namespace emulator::internal {

// Result of a successful parse. The parser only sets the two flags and prints nothing, so acting
// on them is the caller's job.
struct CommandLine {
  InternalEmulatorOptions options;
  bool print_port = false;
  bool help = false;
};

std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args);
std::string usage();

}  // namespace emulator::internal
