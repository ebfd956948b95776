// CancellationToken: a shared, sticky cancel flag that tasks can await; child
// tokens are cancelled together with their parent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace platform::async {

namespace detail {
class TokenState;
}

// A cheap copyable handle; copies share one state. Thread-safe.
class CancellationToken {
 public:
  CancellationToken();

  // Idempotent; wakes every waiter and cancels every child token.
  void cancel() const;
  bool is_cancelled() const;
  // Returns once the token is cancelled (at once when it already is), or early
  // when the awaiting operation is cancelled.
  boost::asio::awaitable<void> cancelled() const;
  // A new token cancelled when this one is (at once if it already is); cancelling
  // the child leaves the parent alone.
  CancellationToken child_token() const;

  // True when both handles share one state.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);
  std::shared_ptr<detail::TokenState> state_;
};

// Cancels the token when destroyed (unless disarmed): ties a token to a scope.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
  DropGuard(DropGuard&&) = default;
  DropGuard& operator=(DropGuard&&) = default;
  ~DropGuard() {
    if (armed_) token_.cancel();
  }
  CancellationToken disarm() {
    armed_ = false;
    return token_;
  }

 private:
  CancellationToken token_;
  bool armed_ = true;
};

}  // namespace platform::async
