/*
 * Keeps the state that copies of a token share and passes a cancel down to child tokens. The flag
 * is set under the same mutex that guards the child list, so a new child is either listed in time
 * for the cancel or cancelled directly by adopt. A parent refers to its children weakly and so
 * does not keep them alive.
 */
#include "platform/async/cancellation_token.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/async/notify.h"

namespace platform::async {

namespace detail {

class TokenState {
 public:
  void cancel() {
    std::vector<std::weak_ptr<TokenState>> children;
    {
      std::lock_guard lock(mutex_);
      // A second cancel stops here, so waiters and children are notified once.
      if (cancelled_.exchange(true)) return;
      children.swap(children_);
    }
    // Runs after the lock is released, so waking waiters and cancelling children never happens
    // with this mutex held.
    notify_.notify_waiters();
    for (auto& weak : children)
      if (auto child = weak.lock()) child->cancel();
  }

  bool is_cancelled() const { return cancelled_.load(); }

  // False when this token is already cancelled (the child is then cancelled too).
  void adopt(const std::shared_ptr<TokenState>& child) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_) {
        // Drops dead children on each adoption, so a long-lived parent does not gather them.
        std::erase_if(children_, [](const auto& weak) { return weak.expired(); });
        children_.push_back(child);
        return;
      }
    }
    child->cancel();
  }

  Notify& notify() { return notify_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::vector<std::weak_ptr<TokenState>> children_;
  Notify notify_;
};

}  // namespace detail

namespace {
boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<detail::TokenState> state) {
  // Registering before the check closes the gap in which a cancel could pass unnoticed.
  auto registration = state->notify().registration();
  if (state->is_cancelled()) co_return;
  co_await registration.wait();
}
}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state)
    : state_(std::move(state)) {}

void CancellationToken::cancel() const { state_->cancel(); }
bool CancellationToken::is_cancelled() const { return state_->is_cancelled(); }

// Hands over a copy of the state, so the wait does not depend on this handle staying alive.
boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenState>();
  state_->adopt(child);
  return CancellationToken(std::move(child));
}

}  // namespace platform::async
