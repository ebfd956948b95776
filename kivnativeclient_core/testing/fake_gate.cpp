/*
 * Holds coroutines at a gate that a test opens and closes by hand, and lets the test thread see
 * how many are held there. One mutex guards the flag and both counts, and a woken coroutine checks
 * the flag again before it goes through.
 */
#include "kivnativeclient_core/testing/fake_gate.h"

#include <boost/asio/this_coro.hpp>

namespace kivnativeclient_core::test_support {

namespace asio = boost::asio;

void FakeGate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_waiters();
}

void FakeGate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool FakeGate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int FakeGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

int FakeGate::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

bool FakeGate::wait_for_arrivals(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
}

asio::awaitable<bool> FakeGate::pass() {
  bool counted = false;
  while (true) {
    // Register before looking at the flag, so an open() in between is not missed.
    auto registration = opened_.registration();
    {
      std::lock_guard lock(mutex_);
      // An open gate lets the caller through uncounted: arrivals are only those that found it
      // closed.
      if (open_) co_return true;
      ++waiting_;
      // A caller woken to find the gate closed again waits once more but stays one arrival.
      if (!counted) {
        counted = true;
        ++arrivals_;
        arrived_.notify_all();
      }
    }
    co_await registration.wait();
    {
      std::lock_guard lock(mutex_);
      --waiting_;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    // Cancellation wins over a gate opened meanwhile.
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

}  // namespace kivnativeclient_core::test_support
