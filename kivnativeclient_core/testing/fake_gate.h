// Test support: a gate that holds the calls of a fake backend until a test
// opens it, and lets the test wait until calls have arrived.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/async/notify.h"

namespace kivnativeclient_core::test_support {

// Thread-safe.
class FakeGate {
 public:
  // Lets every held and every later call through.
  void open();
  // Holds later calls again.
  void close();
  bool is_open() const;
  // Calls held right now, and calls that ever arrived at the gate.
  int waiting() const;
  int arrivals() const;
  // For a test thread while the runtime runs elsewhere: true once `count` calls
  // have arrived, false after `timeout`.
  bool wait_for_arrivals(int count, std::chrono::milliseconds timeout) const;

  // Held until the gate is open: true then, false when the awaiting operation
  // was cancelled first.
  boost::asio::awaitable<bool> pass();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  platform::async::Notify opened_;
  bool open_ = false;
  int waiting_ = 0;
  int arrivals_ = 0;
};

}  // namespace kivnativeclient_core::test_support
