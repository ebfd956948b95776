// Notify: an asynchronous notifier for register-then-check waiting (wake all)
// and for a single stored wake-up (wake one).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace platform::async {

namespace detail {
class NotifyState;
struct NotifyNode;
}  // namespace detail

class Notify;

// A registration on a Notify, taken with Notify::registration(). It is counted
// from the moment it exists: a notify_waiters() or notify_one() that happens
// after it was created and before (or while) it is awaited completes it. Movable;
// destroying it unregisters (a wake-up from notify_one that it received but never
// consumed is passed on to another registration or stored again).
class Notified {
 public:
  Notified(Notified&&) noexcept;
  Notified& operator=(Notified&&) noexcept;
  Notified(const Notified&) = delete;
  Notified& operator=(const Notified&) = delete;
  ~Notified();

  // Returns once the registration has been notified, or early when the awaiting
  // operation is cancelled (for example as the loser of `a || b`); a cancelled
  // wait consumes nothing and the registration stays usable. Awaiting a
  // registration that was already notified returns at once. One wait at a time.
  boost::asio::awaitable<void> wait();

  // True once notified (without waiting).
  bool is_notified() const;

 private:
  friend class Notify;
  Notified(std::shared_ptr<detail::NotifyState> state, std::shared_ptr<detail::NotifyNode> node);
  std::shared_ptr<detail::NotifyState> state_;
  std::shared_ptr<detail::NotifyNode> node_;
};

// Thread-safe. Waiters resume on their own executor. The shared state is kept
// alive by outstanding registrations, so a Notified may outlive its Notify.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  // Wakes every registration that exists at this moment; stores nothing for later
  // ones (that is why a waiter registers before it re-checks its condition).
  void notify_waiters();

  // Wakes the oldest registration not yet notified; with none, stores one wake-up
  // (at most one) that the next registration consumes at once.
  void notify_one();

  // A registration counted from now on (see Notified).
  Notified registration();

  // Shorthand for `co_await registration().wait()`, for callers that need no
  // register-then-check step (for example after notify_one).
  boost::asio::awaitable<void> notified();

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace platform::async
