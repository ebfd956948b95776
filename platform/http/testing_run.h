// Test helper: runs one coroutine to its end on an io_context driven by the
// calling thread (servers on the same context keep serving meanwhile).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace platform::http::testing {

template <class T>
struct RunResult {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <class T>
struct StoreResult {
  RunResult<T>* out;
  void operator()(std::exception_ptr e, T value) const {
    out->error = e;
    if (!e) out->value.emplace(std::move(value));
    out->done = true;
  }
};

template <class T>
T run_coro(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  RunResult<T> result;
  boost::asio::co_spawn(context, std::move(task), StoreResult<T>{&result});
  while (!result.done) {
    // A context that ran out of work stops and must be restarted.
    if (context.stopped()) context.restart();
    context.run_one();
  }
  if (result.error) std::rethrow_exception(result.error);
  return std::move(*result.value);
}

}  // namespace platform::http::testing
