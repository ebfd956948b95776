// kiv-emulator: serves the public-cloud object-store emulator until SIGTERM
// or SIGINT.
#include "emulator/emulator.h"
#include "emulator/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// Gives nullopt when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Exit status 2 means a bad command line or unusable files, 1 that the emulator did not start, and
// 0 help or a normal stop.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = emulator::parse_command_line(args);
  if (!cl) {
    std::cerr << "kiv-emulator: " << cl.error() << "\n" << emulator::usage();
    return 2;
  }
  if (cl->help) {
    std::cout << emulator::usage();
    return 0;
  }
  // Only the last path component is created, so a missing parent ends here with status 2. A folder
  // that exists already is used with the mode it has.
  if (!cl->data_dir.empty()) {
    // Object files are created 0600 inside a folder made 0700.
    if (::mkdir(cl->data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      std::cerr << "kiv-emulator: cannot create the data folder " << cl->data_dir << "\n";
      return 2;
    }
    cl->options.service.data_dir = cl->data_dir;
  }
  if (!cl->tls_cert_file.empty()) {
    auto cert = read_file(cl->tls_cert_file);
    auto key = read_file(cl->tls_key_file);
    // Both files must be readable; otherwise the program ends instead of serving without TLS.
    if (!cert || !key) {
      std::cerr << "kiv-emulator: cannot read the TLS certificate or key\n";
      return 2;
    }
    cl->options.tls = platform::http::ServerTls{*cert, *key};
  }
  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Threads started later inherit this mask. Without it, a stop signal would end the process by
  // default action before stop() runs.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto emu = emulator::Emulator::start(std::move(cl->options));
  if (!emu) {
    std::cerr << "kiv-emulator: " << emu.error() << "\n";
    return 1;
  }
  if (cl->print_port) {
    // Printed only after a successful start. The flush matters when stdout is a pipe: the line
    // would otherwise sit in the buffer while sigwait blocks.
    std::printf("%u\n", static_cast<unsigned>((*emu)->port()));
    std::fflush(stdout);
  }
  int received = 0;
  sigwait(&signals, &received);
  (*emu)->stop();
  return 0;
}
