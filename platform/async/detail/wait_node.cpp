#include "platform/async/detail/wait_node.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace platform::async::detail {

namespace {

// Removes the cancellation hook, and forgets the slot: it lives in the waiter's
// frames, which may be gone by the time the node is looked at again.
void disconnect(WaitNode& node) {
  if (node.slot.is_connected()) node.slot.clear();
  node.slot = asio::cancellation_slot();
}

// Runs on the waiter's executor: detaches the cancellation hook, then resumes.
// Destroyed unrun (its context was shut down with it queued), it abandons the wait.
struct Resumption {
  std::shared_ptr<WaitNode> node;

  explicit Resumption(std::shared_ptr<WaitNode> n) : node(std::move(n)) {}
  Resumption(Resumption&&) noexcept = default;
  Resumption& operator=(Resumption&&) = delete;
  ~Resumption() {
    if (node) abandon(node);
  }

  void operator()() {
    auto resumed = std::move(node);
    if (auto gate = std::exchange(resumed->gate, nullptr)) gate->untrack(*resumed);
    disconnect(*resumed);
    auto handler = std::move(*resumed->handler);
    resumed->handler.reset();
    std::move(handler)();
  }
};

struct CancelHook {
  std::weak_ptr<WaitNode> node;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto locked = node.lock();
    if (!locked) return;
    if (auto source = locked->source.lock()) source->cancel(locked);
  }
};

}  // namespace

WaitNode::~WaitNode() {
  if (gate) gate->untrack(*this);
}

void resume(const std::shared_ptr<WaitNode>& node) {
  auto post = [&node] { asio::post(node->executor, Resumption(node)); };
  if (const auto gate = node->gate)
    gate->submit(post);
  else
    post();
}

void abandon(const std::shared_ptr<WaitNode>& node) {
  // Cancelled while the gate is still set, so that a resumption this queues is
  // refused rather than posted to a context that no longer runs.
  if (auto source = node->source.lock()) source->cancel(node);
  if (auto gate = std::exchange(node->gate, nullptr)) gate->untrack(*node);
  disconnect(*node);
  if (node->handler) {
    auto handler = std::move(*node->handler);
    node->handler.reset();
  }
}

void start_wait(WaitSource& source, std::shared_ptr<WaitNode> node, asio::any_io_executor executor,
                asio::any_completion_handler<void()> handler) {
  node->source = source.weak_from_this();
  node->state = WaitState::waiting;
  node->executor = std::move(executor);
  node->slot = asio::get_associated_cancellation_slot(handler);
  node->handler.emplace(std::move(handler));
  node->gate = gate_of(node->executor);
  if (node->gate) node->gate->track(*node);
  if (node->slot.is_connected()) node->slot.template emplace<CancelHook>(CancelHook{node});
  if (source.enqueue_or_complete(node)) resume(node);
}

asio::awaitable<bool> is_cancelled_now() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace platform::async::detail
