// Test support: runs coroutines on a single-threaded io_context so that tests
// can step a waiter, change the world, and step again, all deterministically.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace kivnativeclient_core::test_support {

namespace asio = boost::asio;

// The result of a spawned coroutine once it has finished.
template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool done() const { return value.has_value() || error != nullptr; }
};

class TestLoop {
 public:
  template <class T>
  std::shared_ptr<Outcome<T>> spawn(asio::awaitable<T> task,
                                    asio::cancellation_slot slot = asio::cancellation_slot()) {
    auto outcome = std::make_shared<Outcome<T>>();
    // The task's result is stored by a void wrapper, so nothing needs a
    // default-constructed T when the task throws.
    asio::co_spawn(io_, store(std::move(task), outcome),
                   asio::bind_cancellation_slot(slot, [](std::exception_ptr) {}));
    return outcome;
  }

  // Runs everything that is ready, without waiting for timers.
  void poll() {
    io_.restart();
    io_.poll();
  }

  // Runs until no work is left (timers included).
  void run() {
    io_.restart();
    io_.run();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto outcome = spawn(std::move(task));
    run();
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  asio::io_context& io() { return io_; }

 private:
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> task, std::shared_ptr<Outcome<T>> outcome) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        outcome->value = true;
      } else {
        outcome->value = co_await std::move(task);
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
  }

  asio::io_context io_;
};

}  // namespace kivnativeclient_core::test_support
