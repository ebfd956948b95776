// The io_context of one runtime shard (or of the blocking pool, or of a thread
// outside the runtime that runs its own block_on calls), with the gate that
// outlives it.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>

#include "platform/async/detail/shard_gate.h"

namespace platform::async::detail {

class TaskCore;
class BlockingQueue;

// Its teardown can be run in steps (see RuntimeCore::teardown).
class ShardContext final : public boost::asio::io_context {
 public:
  explicit ShardContext(int concurrency);
  using boost::asio::io_context::shutdown;
  const std::shared_ptr<ShardGate>& gate() const { return gate_; }
  // Runs the context on the calling thread, which is its own for good, until
  // it is stopped. Handlers that throw are logged and skipped.
  void run_here();
  // As run_here, taking the jobs of `jobs` besides the context's handlers: the
  // blocking pool's threads.
  void serve(BlockingQueue& jobs);
  // Runs the context on the calling thread, which only borrows it, until `task`
  // has finished (checked after each handler), then runs what is ready by then.
  // Handlers that throw are logged and skipped.
  void run_until(const TaskCore& task);

 private:
  std::shared_ptr<ShardGate> gate_;
};

}  // namespace platform::async::detail
