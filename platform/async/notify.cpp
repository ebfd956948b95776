/*
 * Queues registrations under one mutex and turns notifications into coroutine resumptions. A node
 * joins the queue when its registration is made and leaves when it is notified or unregistered; a
 * wait only attaches to it, so a wake-up that comes before the wait is found in the node's flag.
 * An unused wake-up from notify_one goes to the next node in the queue, or is stored when the
 * queue is empty.
 */
#include "platform/async/notify.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/async/detail/wait_node.h"

namespace platform::async {

namespace detail {

// One node serves a registration through all its waits. NotifyState touches these flags only under
// its mutex, and notified never goes back to false.
struct NotifyNode : WaitNode {
  bool notified = false;  // the registration was woken
  bool by_one = false;    // ... by notify_one, so an unused wake-up is passed on
  bool consumed = false;  // a wait returned because of it
  bool attached = false;  // a wait is suspended on it
};

class NotifyState final : public WaitSource {
 public:
  void notify_waiters() {
    std::lock_guard lock(mutex_);
    for (auto& node : registered_) wake_locked(node, false);
    registered_.clear();
  }

  void notify_one() {
    std::lock_guard lock(mutex_);
    notify_one_locked();
  }

  std::shared_ptr<NotifyNode> register_node() {
    auto node = std::make_shared<NotifyNode>();
    std::lock_guard lock(mutex_);
    // A node that takes the stored wake-up never enters the queue, so it cannot receive a second
    // one. Marking it by_one lets an unused wake-up be stored again.
    if (stored_) {
      stored_ = false;
      node->notified = true;
      node->by_one = true;
    } else {
      registered_.push_back(node);
    }
    return node;
  }

  void unregister(const std::shared_ptr<NotifyNode>& node) {
    std::lock_guard lock(mutex_);
    if (!node->notified) {
      std::erase(registered_, node);
    } else if (node->by_one && !node->consumed) {
      // Set first, so that unregistering the node again could not pass the same wake-up on twice.
      node->consumed = true;
      notify_one_locked();
    }
  }

  bool is_notified(const NotifyNode& node) const {
    std::lock_guard lock(mutex_);
    return node.notified;
  }

  void mark_consumed(NotifyNode& node) {
    std::lock_guard lock(mutex_);
    node.consumed = true;
  }

  bool enqueue_or_complete(const std::shared_ptr<WaitNode>& base) override {
    auto& node = static_cast<NotifyNode&>(*base);
    std::lock_guard lock(mutex_);
    // Checking and attaching under one lock leaves no gap in which a notification could miss the
    // wait.
    if (node.notified) {
      node.state = WaitState::granted;
      return true;
    }
    node.attached = true;
    return false;
  }

  void cancel(const std::shared_ptr<WaitNode>& base) override {
    auto& node = static_cast<NotifyNode&>(*base);
    std::lock_guard lock(mutex_);
    // The node stays in the queue here, so a later notification still reaches it.
    if (node.state == WaitState::waiting && node.attached) {
      node.attached = false;
      node.state = WaitState::cancelled;
      resume(base);
    } else if (node.state == WaitState::granted) {
      // The wake-up stays on the registration (not consumed).
      node.state = WaitState::cancelled;
    }
  }

 private:
  void wake_locked(const std::shared_ptr<NotifyNode>& node, bool by_one) {
    node->notified = true;
    node->by_one = by_one;
    // Without an attached wait only the flag is set, and enqueue_or_complete finds it later.
    if (node->attached) {
      node->attached = false;
      node->state = WaitState::granted;
      resume(node);
    }
  }

  // Needs mutex_ held. Repeated calls on an empty queue leave a single stored wake-up.
  void notify_one_locked() {
    if (registered_.empty()) {
      stored_ = true;
      return;
    }
    auto node = std::move(registered_.front());
    registered_.pop_front();
    wake_locked(node, true);
  }

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<NotifyNode>> registered_;  // registered, not yet notified
  // True only while registered_ is empty: the next registration takes the wake-up instead of
  // queueing.
  bool stored_ = false;
};

}  // namespace detail

Notified::Notified(std::shared_ptr<detail::NotifyState> state,
                   std::shared_ptr<detail::NotifyNode> node)
    : state_(std::move(state)), node_(std::move(node)) {}

Notified::Notified(Notified&&) noexcept = default;

Notified& Notified::operator=(Notified&& other) noexcept {
  if (this != &other) {
    // The old registration goes first, so its unused wake-up is passed on.
    if (node_) state_->unregister(node_);
    state_ = std::move(other.state_);
    node_ = std::move(other.node_);
  }
  return *this;
}

Notified::~Notified() {
  if (node_) state_->unregister(node_);
}

boost::asio::awaitable<void> Notified::wait() {
  // Local copies keep the state and node alive if the Notified is moved or destroyed during the
  // wait.
  auto state = state_;
  auto node = node_;
  const bool cancelled = co_await detail::is_cancelled_now();
  if (cancelled) co_return;
  co_await detail::wait(*state, node);
  // A cancelled wait skips this, so dropping the registration can still pass the wake-up on.
  if (node->state == detail::WaitState::granted) state->mark_consumed(*node);
}

bool Notified::is_notified() const { return state_->is_notified(*node_); }

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() = default;

void Notify::notify_waiters() { state_->notify_waiters(); }
void Notify::notify_one() { state_->notify_one(); }

Notified Notify::registration() { return Notified(state_, state_->register_node()); }

namespace {
boost::asio::awaitable<void> wait_registration(Notified registration) {
  co_await registration.wait();
}
}  // namespace

// The registration is taken when this is called, not when the result is awaited, and then lives in
// the coroutine's frame.
boost::asio::awaitable<void> Notify::notified() { return wait_registration(registration()); }

}  // namespace platform::async
