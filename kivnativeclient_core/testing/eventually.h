// Test support: a test thread's wait for a condition that other threads make
// true, with a bound that turns a hang into a failure.
#pragma once

#include <chrono>
#include <thread>

namespace kivnativeclient_core::test_support {

// Polls `condition` until it holds (true) or `patience` has passed (false).
// The bound only ends a hang: it is far beyond what a loaded machine takes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kivnativeclient_core::test_support
