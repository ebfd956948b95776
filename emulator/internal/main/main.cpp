// kiv-internal-emulator: serves the internal object store, its discovery agent
// and its bucket name service until SIGTERM or SIGINT.
#include "emulator/internal/internal_emulator.h"
#include "emulator/internal/options.h"

#include <csignal>
#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = emulator::internal::parse_command_line(args);
  if (!cl) {
    std::cerr << "kiv-internal-emulator: " << cl.error() << "\n" << emulator::internal::usage();
    return 2;
  }
  if (cl->help) {
    std::cout << emulator::internal::usage();
    return 0;
  }
  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto emu = emulator::internal::InternalEmulator::start(std::move(cl->options));
  if (!emu) {
    std::cerr << "kiv-internal-emulator: " << emu.error() << "\n";
    return 1;
  }
  if (cl->print_port) {
    std::printf("%u\n%u\n%u\n", static_cast<unsigned>((*emu)->port()),
                static_cast<unsigned>((*emu)->discovery_port()),
                static_cast<unsigned>((*emu)->name_service_port()));
    std::fflush(stdout);
  }
  int received = 0;
  sigwait(&signals, &received);
  (*emu)->stop();
  return 0;
}
