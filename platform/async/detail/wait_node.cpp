#include "platform/async/detail/wait_node.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace platform::async::detail {

namespace {

// Runs on the waiter's executor: detaches the cancellation hook, then resumes.
struct Resumption {
  std::shared_ptr<WaitNode> node;
  void operator()() {
    if (node->slot.is_connected()) node->slot.clear();
    auto handler = std::move(*node->handler);
    node->handler.reset();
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

void resume(const std::shared_ptr<WaitNode>& node) { asio::post(node->executor, Resumption{node}); }

void start_wait(WaitSource& source, std::shared_ptr<WaitNode> node, asio::any_io_executor executor,
                asio::any_completion_handler<void()> handler) {
  node->source = source.weak_from_this();
  node->state = WaitState::waiting;
  node->executor = std::move(executor);
  node->slot = asio::get_associated_cancellation_slot(handler);
  node->handler.emplace(std::move(handler));
  if (node->slot.is_connected()) node->slot.template emplace<CancelHook>(CancelHook{node});
  if (source.enqueue_or_complete(node)) resume(node);
}

asio::awaitable<bool> is_cancelled_now() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace platform::async::detail
