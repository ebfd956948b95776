#include "platform/async/detail/shard_gate.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "platform/async/detail/blocking_queue.h"
#include "platform/async/detail/shard_context.h"
#include "platform/async/detail/wait_node.h"
#include "platform/async/spawn.h"
#include "platform/log/log.h"

namespace platform::async::detail {

namespace asio = boost::asio;

void ShardGate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

void ShardGate::track(WaitNode& node) {
  std::lock_guard lock(mutex_);
  node.tracked_prev = nullptr;
  node.tracked_next = head_;
  if (head_) head_->tracked_prev = &node;
  head_ = &node;
  node.tracked = true;
}

void ShardGate::untrack(WaitNode& node) {
  std::lock_guard lock(mutex_);
  if (!node.tracked) return;
  if (node.tracked_prev)
    node.tracked_prev->tracked_next = node.tracked_next;
  else
    head_ = node.tracked_next;
  if (node.tracked_next) node.tracked_next->tracked_prev = node.tracked_prev;
  node.tracked_prev = node.tracked_next = nullptr;
  node.tracked = false;
}

std::vector<std::shared_ptr<WaitNode>> ShardGate::take_tracked() {
  std::vector<std::shared_ptr<WaitNode>> taken;
  std::lock_guard lock(mutex_);
  while (head_) {
    WaitNode* node = head_;
    head_ = node->tracked_next;
    node->tracked_prev = node->tracked_next = nullptr;
    node->tracked = false;
    // A node already being destroyed has nothing left to end.
    if (auto alive = node->weak_from_this().lock()) taken.push_back(std::move(alive));
  }
  return taken;
}

namespace {

constexpr std::string_view kTarget = "platform::async";

// Runs `f`, logging what a handler it runs threw; false when one threw.
template <class F>
bool run_guarded(F f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    platform::log::error(kTarget, "a runtime handler threw: {}", e.what());
  } catch (...) {
    platform::log::error(kTarget, "a runtime handler threw an unknown exception");
  }
  return false;
}

// Makes the gate findable from the context alone (asio's contexts carry no
// run-time type of their own).
class GateService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit GateService(asio::execution_context& owner)
      : asio::execution_context::service(owner), gate_(std::make_shared<ShardGate>()) {}
  const std::shared_ptr<ShardGate>& gate() const { return gate_; }

 private:
  void shutdown() override {}
  std::shared_ptr<ShardGate> gate_;
};

asio::execution_context::id GateService::id;

// The context the calling runtime thread runs: the waits that start on it find
// their gate without a look-up.
thread_local const ShardContext* t_running = nullptr;

}  // namespace

ShardContext::ShardContext(int concurrency)
    : asio::io_context(concurrency), gate_(asio::use_service<GateService>(*this).gate()) {}

void ShardContext::run_here() {
  t_running = this;
  while (!run_guarded([this] { run(); })) {
  }
}

void ShardContext::serve(BlockingQueue& jobs) {
  t_running = this;
  while (!stopped()) {
    if (auto job = jobs.wait_briefly()) {
      run_guarded([&job] { (*job)(); });
      continue;
    }
    // Sleeps until a handler comes: a post of the context's own, or the wake-up
    // of a job pushed while no thread was looking.
    run_guarded([this] { run_one(); });
  }
}

void ShardContext::run_until(const TaskCore& task) {
  const ShardContext* const outer = std::exchange(t_running, this);
  restart();
  // The task's own spawn holds work on the context until its frame is gone, so
  // run_one() blocks rather than returning while the task waits on another thread.
  while (!task.is_finished()) {
    std::size_t ran = 1;
    run_guarded([&] { ran = run_one(); });
    if (ran == 0) break;
  }
  // The task's frame unwinds after it reports its end.
  while (!run_guarded([this] { poll(); })) {
  }
  t_running = outer;
}

std::shared_ptr<ShardGate> gate_of(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  auto& context = asio::query(executor, asio::execution::context);
  if (t_running && &context == static_cast<const asio::execution_context*>(t_running))
    return t_running->gate();
  if (!asio::has_service<GateService>(context)) return nullptr;
  return asio::use_service<GateService>(context).gate();
}

bool runs_here(const asio::any_io_executor& executor) {
  const auto* target = executor.target<asio::io_context::executor_type>();
  return target && target->running_in_this_thread();
}

}  // namespace platform::async::detail
