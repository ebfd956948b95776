// The threads that run blocking name queries for every caller, so that no
// caller's context owns a query it may abandon (and would then wait for when
// it shuts down).
#pragma once

#include "platform/http/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::http {

using NameAnswer = std::expected<std::vector<boost::asio::ip::address>, Error>;
// Blocks until the answer for one name is known.
using NameQuery = std::function<NameAnswer(const std::string& host)>;

// The system's hosts file and name servers: each address once, in the system's
// order, never empty on success.
NameAnswer system_name_query(const std::string& host);

// Queries run on up to `max_threads` threads of the pool's own: a thread is
// started for each distinct name waiting while no thread is free, so one slow
// name never holds back another until that many names are being queried at once.
// A thread that finds nothing to do for `idle_linger` ends. Callers asking for a
// name already being queried share its answer. A caller waits on its own
// executor (through its shard's gate on a runtime) and may be cancelled at any
// time: the query then ends unobserved on its thread.
// Destroying the pool never waits for a query: its threads end on their own
// after the query they run, and the names still queued answer an error.
class NameQueryPool {
 public:
  // A client asks for a handful of names (its endpoints and the services it
  // discovers them by), a process for a few dozen: the bound leaves room well
  // above that and still caps the threads when name servers stall.
  static constexpr std::size_t kDefaultThreads = 64;
  static constexpr std::chrono::milliseconds kDefaultIdleLinger{30'000};

  explicit NameQueryPool(NameQuery query, std::size_t max_threads = kDefaultThreads,
                         std::chrono::milliseconds idle_linger = kDefaultIdleLinger);
  NameQueryPool(const NameQueryPool&) = delete;
  NameQueryPool& operator=(const NameQueryPool&) = delete;
  ~NameQueryPool();

  // The answer, or ErrorKind::Cancelled when the wait was cancelled.
  boost::asio::awaitable<NameAnswer> resolve(std::string host);

  // The pool of the process, over system_name_query. Never destroyed: runtime
  // threads may still resolve while the process exits.
  static NameQueryPool& process();

 private:
  struct State;
  static boost::asio::awaitable<NameAnswer> resolve_in(std::shared_ptr<State> state,
                                                       std::string host);
  static void serve(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
