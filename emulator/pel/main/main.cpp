// kiv-pel-emulator: serves the file-space service emulator until SIGTERM or
// SIGINT.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "emulator/pel/pel_emulator.h"

namespace {

constexpr std::string_view kUsage =
    "usage: kiv-pel-emulator [--address A] [--port N] [--threads N] [--print-port]\n"
    "         [--access-key K] [--secret-key-env VAR] [--region R] [--no-auth]\n"
    "         [--access-token T] [--refresh-token T] [--token-lifetime SECONDS] [--skew SECONDS]\n";

}  // namespace

int main(int argc, char** argv) {
  pel_emulator::EmulatorOptions options;
  bool print_port = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Ends the process with status 2 when the value is absent, so callers can use the result
    // without a check. It advances i, which keeps the loop from reading the value as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "kiv-pel-emulator: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return args[++i];
    };
    auto number = [&]() -> unsigned long long {
      const std::string v = value();
      char* end = nullptr;
      const auto n = std::strtoull(v.c_str(), &end, 10);
      // strtoull stops at the first character it can't use, so "80x" leaves end on "x" and is
      // refused. Empty text needs its own test, because there end already sits on the terminator.
      if (v.empty() || *end != '\0') {
        std::cerr << "kiv-pel-emulator: " << a << " needs a number\n";
        std::exit(2);
      }
      return n;
    };
    if (a == "--address") options.address = value();
    else if (a == "--port") options.port = static_cast<std::uint16_t>(number());
    else if (a == "--threads") options.threads = static_cast<std::size_t>(number());
    else if (a == "--print-port") print_port = true;
    else if (a == "--access-key") options.service.access_key = value();
    else if (a == "--secret-key-env") {
      // The secret comes from the environment so that it never shows in a process list.
      const char* secret = std::getenv(value().c_str());
      // Only an unset variable is refused; one set to empty text passes as the secret.
      if (secret == nullptr) {
        std::cerr << "kiv-pel-emulator: the secret key variable is not set\n";
        return 2;
      }
      options.service.secret_key = secret;
    } else if (a == "--region") options.service.region = value();
    else if (a == "--no-auth") options.service.require_auth = false;
    else if (a == "--access-token") options.service.access_token = value();
    else if (a == "--refresh-token") options.service.refresh_token = value();
    else if (a == "--token-lifetime") options.service.token_lifetime = number();
    else if (a == "--skew") options.service.allowed_skew = std::chrono::seconds(number());
    else if (a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "kiv-pel-emulator: unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Must come before start(): new threads inherit the mask, so neither signal can end the process
  // through a serving thread, and both stay pending for sigwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto emulator = pel_emulator::PelEmulator::start(options);
  if (!emulator) {
    std::cerr << "kiv-pel-emulator: " << emulator.error() << "\n";
    // Status 1 marks a failed start, while 2 marks bad arguments.
    return 1;
  }
  // endl flushes, so a parent process reading a pipe gets the port at once, not when the program
  // ends.
  if (print_port) std::cout << (*emulator)->port() << std::endl;
  int signal = 0;
  // Blocks until one of the two signals arrives. Returning then destroys the emulator, which shuts
  // its loop down.
  sigwait(&signals, &signal);
  return 0;
}
