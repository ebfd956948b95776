// The suspension machinery shared by every primitive: a pending wait, its
// resumption on the waiter's own executor and its per-operation cancellation.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/async/detail/shard_gate.h"

namespace platform::async::detail {

namespace asio = boost::asio;

enum class WaitState : std::uint8_t {
  waiting,    // queued in its source
  granted,    // the source gave it what it waited for; the resumption is posted
  closed,     // the source was closed; the resumption is posted
  cancelled,  // the operation was cancelled (a grant made before it was revoked)
};

class WaitSource;

// One pending wait. The source changes `state` only under its own lock; the
// waiter reads it after its resumption, which is ordered after that change.
struct WaitNode : std::enable_shared_from_this<WaitNode> {
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  virtual ~WaitNode();
  WaitState state = WaitState::waiting;
  std::uint64_t amount = 0;  // what the waiter asks for (permits, a kind); source-defined
  // Weak: a source may go while a cancellation is still on its way to the node.
  std::weak_ptr<WaitSource> source;
  // Owns the waiting coroutine (and so, through its frames, this node): only the
  // resumption or abandon() breaks that cycle.
  std::optional<asio::any_completion_handler<void()>> handler;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  // The runtime shard the waiter runs on (null on other contexts): resumptions go
  // through it, and it tracks the wait until it resumes.
  std::shared_ptr<ShardGate> gate;
  // Guarded by the gate's lock.
  WaitNode* tracked_prev = nullptr;
  WaitNode* tracked_next = nullptr;
  bool tracked = false;
};

// A primitive that suspends waiters. Every call comes with the node that is
// meant; all three run the source's own locking. Always held by std::shared_ptr.
class WaitSource : public std::enable_shared_from_this<WaitSource> {
 public:
  virtual ~WaitSource() = default;
  // Grants or closes the node at once (returns true) or queues it (false).
  virtual bool enqueue_or_complete(const std::shared_ptr<WaitNode>& node) = 0;
  // The operation was cancelled: a queued node is removed and resumed as
  // cancelled; a granted one whose resumption is still pending is revoked (what
  // was granted goes back) and marked cancelled. Runs on the waiter's executor.
  virtual void cancel(const std::shared_ptr<WaitNode>& node) = 0;
};

// Posts the node's resumption to its executor. Sources call it after setting the
// final state (under their lock is fine: it never runs the handler inline). Refused
// when the waiter's shard is closed: the runtime's teardown ends the wait then.
void resume(const std::shared_ptr<WaitNode>& node);

// Ends a wait that will never resume (its shard is gone, or its resumption was
// destroyed unrun): the source takes back what it granted, and the handler, with
// the waiting coroutine's frames, is destroyed. Never on a running shard.
void abandon(const std::shared_ptr<WaitNode>& node);

// Non-template body of `wait`: stores the handler, hooks the cancellation slot,
// then asks the source.
void start_wait(WaitSource& source, std::shared_ptr<WaitNode> node, asio::any_io_executor executor,
                asio::any_completion_handler<void()> handler);

struct WaitInitiation {
  template <class Handler>
  void operator()(Handler&& handler, WaitSource* source, std::shared_ptr<WaitNode> node) const {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    start_wait(*source, std::move(node), std::move(executor),
               asio::any_completion_handler<void()>(std::forward<Handler>(handler)));
  }
};

// Suspends until the source resolves the node (granted, closed or cancelled);
// the caller then reads node->state.
template <class Token = asio::use_awaitable_t<>>
auto wait(WaitSource& source, std::shared_ptr<WaitNode> node, Token&& token = {}) {
  return asio::async_initiate<Token, void()>(WaitInitiation{}, token, &source, std::move(node));
}

// True when the calling coroutine's cancellation state has been triggered; a
// wait checks it before taking anything on its fast path, so a branch that was
// cancelled before it started takes nothing.
asio::awaitable<bool> is_cancelled_now();

}  // namespace platform::async::detail
