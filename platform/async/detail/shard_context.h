// The io_context of one runtime shard (or of the blocking pool), with the gate
// that outlives it.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>

#include "platform/async/detail/shard_gate.h"

namespace platform::async::detail {

// Its teardown can be run in steps (see RuntimeCore::teardown).
class ShardContext final : public boost::asio::io_context {
 public:
  explicit ShardContext(int concurrency);
  using boost::asio::io_context::shutdown;
  const std::shared_ptr<ShardGate>& gate() const { return gate_; }
  // Runs the context on the calling thread, which is its own for good, until
  // it is stopped.
  void run_here();

 private:
  std::shared_ptr<ShardGate> gate_;
};

}  // namespace platform::async::detail
