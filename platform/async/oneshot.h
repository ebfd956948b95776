// One-shot channel: one value from one sender to one receiver; the receiver
// learns when the sender went away without sending.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <utility>

#include "platform/async/channel.h"

namespace platform::async::oneshot {

template <class T>
class Sender {
 public:
  explicit Sender(platform::async::Sender<T> inner) : inner_(std::move(inner)) {}
  // A moved-from sender counts as having sent.
  Sender(Sender&& other) noexcept : inner_(std::exchange(other.inner_, std::nullopt)) {}
  Sender& operator=(Sender&& other) noexcept {
    inner_ = std::exchange(other.inner_, std::nullopt);
    return *this;
  }

  // Sends the value and gives the sender up; the value is handed back when the
  // receiver is gone or the value was already sent.
  std::expected<void, T> send(T value) {
    if (!inner_) return std::unexpected(std::move(value));
    auto result = inner_->try_send(std::move(value));
    inner_.reset();
    if (!result) return std::unexpected(std::move(result.error().item));
    return {};
  }
  // True when the receiver is gone (or the value was sent).
  bool is_closed() const { return !inner_ || inner_->is_closed(); }

 private:
  std::optional<platform::async::Sender<T>> inner_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(platform::async::Receiver<T> inner) : inner_(std::move(inner)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // The value; nullopt when the sender went away without sending (or the wait was
  // cancelled: a cancelled receive loses nothing and may be repeated).
  boost::asio::awaitable<std::optional<T>> recv() const { return inner_.recv(); }
  std::expected<T, TryRecvError> try_recv() const { return inner_.try_recv(); }
  // Refuses the value: a later send hands it back.
  void close() const { inner_.close(); }

 private:
  platform::async::Receiver<T> inner_;
};

template <class T>
struct Pair {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
Pair<T> channel() {
  auto [tx, rx] = make_channel<T>(1);
  return Pair<T>{Sender<T>(std::move(tx)), Receiver<T>(std::move(rx))};
}

}  // namespace platform::async::oneshot
