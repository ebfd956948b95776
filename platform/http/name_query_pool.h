// The threads that run blocking name queries for every caller, so that no
// caller's context owns a query it may abandon (and would then wait for when
// it shuts down).
#pragma once

#include "platform/http/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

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

// Queries run on up to `max_threads` threads of the pool's own, started when
// needed; callers asking for a name already being queried share its answer.
// A caller waits on its own executor (through its shard's gate on a runtime) and
// may be cancelled at any time: the query then ends unobserved on its thread.
// Destroying the pool never waits for a query: its threads end on their own
// after the query they run, and the names still queued answer an error.
class NameQueryPool {
 public:
  static constexpr std::size_t kDefaultThreads = 8;

  explicit NameQueryPool(NameQuery query, std::size_t max_threads = kDefaultThreads);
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
