// Command-line options of the kiv-emulator binary.
#pragma once

#include "emulator/emulator.h"

#include <expected>
#include <string>
#include <vector>

namespace emulator {

struct CommandLine {
  EmulatorOptions options;
  bool print_port = false;
  // After a successful parse both TLS names are set or both are empty.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string data_dir;
  // When set, the other fields hold whatever else was parsed.
  bool help = false;
};

std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args);
std::string usage();

}  // namespace emulator
