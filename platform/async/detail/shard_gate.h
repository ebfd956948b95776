// What outlives a runtime shard: whether it still takes work, and the waits
// suspended for it, so that the runtime's teardown can end them and a wake-up
// that comes after the shard is gone is refused instead of reaching freed memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace platform::async::detail {

struct WaitNode;

class ShardGate {
 public:
  ShardGate() = default;
  ShardGate(const ShardGate&) = delete;
  ShardGate& operator=(const ShardGate&) = delete;

  // Runs `post` (which hands work to the shard and never runs it inline) unless
  // the shard is closed; answers whether it ran. Closing waits for it.
  template <class Post>
  bool submit(Post&& post) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    post();
    return true;
  }

  // From now on the shard takes no work: its threads are joined and its context
  // is being torn down.
  void close();

  // A wait suspended for this shard; tracked until it resumes or is ended.
  void track(WaitNode& node);
  void untrack(WaitNode& node);
  // The waits tracked now, no longer tracked.
  std::vector<std::shared_ptr<WaitNode>> take_tracked();

 private:
  std::mutex mutex_;
  bool open_ = true;
  WaitNode* head_ = nullptr;  // intrusive list through WaitNode::tracked_*
};

// The gate of the runtime shard (or blocking pool) behind `executor`; null for
// an empty executor or one of any other context.
std::shared_ptr<ShardGate> gate_of(const boost::asio::any_io_executor& executor);

// True when the calling thread is running `executor`'s io_context.
bool runs_here(const boost::asio::any_io_executor& executor);

// Runs `start` (which hands work to `executor`) directly when there is no gate or
// the calling thread runs that context (it is alive, and the work may begin
// inline), else through the gate. False when the shard no longer takes work.
template <class Start>
bool start_on(const boost::asio::any_io_executor& executor, ShardGate* gate, Start&& start) {
  if (gate == nullptr || runs_here(executor)) {
    start();
    return true;
  }
  return gate->submit(start);
}

}  // namespace platform::async::detail
