// Channel<T>: a multi-producer multi-consumer queue for tasks, bounded or
// unbounded, closable from either side, draining queued items after close.
// A bounded channel's capacity bounds what sends queue: a send waits (try_send
// answers full) while the queue holds that many items. An item that a cancelled
// receive hands back goes first in line even when that puts the queue over its
// capacity, by at most one item per receive cancelled at that moment, so that
// no item is lost or reordered; sends then wait until it is below capacity.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/detail/wait_node.h"

namespace platform::async {

enum class TryRecvError { empty, closed };

template <class T>
struct TrySendError {
  T item;       // handed back
  bool closed;  // false: the bounded channel was full
};

namespace detail {

template <class T>
struct ChannelNode : WaitNode {
  std::optional<T> item;
};

// Shared by every handle of one channel.
template <class T>
class ChannelState final : public WaitSource {
 public:
  using Node = ChannelNode<T>;
  static constexpr std::uint64_t kRecv = 0;
  static constexpr std::uint64_t kSend = 1;

  explicit ChannelState(std::optional<std::size_t> capacity)
      : capacity_(capacity ? std::optional<std::size_t>(*capacity == 0 ? 1 : *capacity)
                           : std::nullopt) {}

  std::expected<void, TrySendError<T>> try_send(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(TrySendError<T>{std::move(item), true});
    if (!receivers_.empty()) {
      hand_to_receiver_locked(std::move(item));
      return {};
    }
    if (capacity_ && items_.size() >= *capacity_)
      return std::unexpected(TrySendError<T>{std::move(item), false});
    items_.push_back(std::move(item));
    return {};
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(mutex_);
    if (items_.empty())
      return std::unexpected(drained_locked() ? TryRecvError::closed : TryRecvError::empty);
    T item = std::move(items_.front());
    items_.pop_front();
    admit_sender_locked();
    return item;
  }

  void close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& node : senders_) finish_locked(node, WaitState::closed);
    senders_.clear();
    end_receivers_if_drained_locked();
  }

  // A receiver resumed with the item handed to it: it can no longer come back.
  void taken() {
    std::lock_guard lock(mutex_);
    --in_flight_;
    end_receivers_if_drained_locked();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool enqueue_or_complete(const std::shared_ptr<WaitNode>& base) override {
    auto node = std::static_pointer_cast<Node>(base);
    std::lock_guard lock(mutex_);
    if (node->amount == kRecv) {
      if (!items_.empty()) {
        node->item.emplace(std::move(items_.front()));
        items_.pop_front();
        ++in_flight_;
        admit_sender_locked();
        node->state = WaitState::granted;
        return true;
      }
      if (drained_locked()) {
        node->state = WaitState::closed;
        return true;
      }
      receivers_.push_back(std::move(node));
      return false;
    }
    if (closed_) {
      node->state = WaitState::closed;
      return true;
    }
    if (!receivers_.empty()) {
      hand_to_receiver_locked(std::move(*node->item));
      node->item.reset();
      node->state = WaitState::granted;
      return true;
    }
    if (!capacity_ || items_.size() < *capacity_) {
      items_.push_back(std::move(*node->item));
      node->item.reset();
      node->state = WaitState::granted;
      return true;
    }
    senders_.push_back(std::move(node));
    return false;
  }

  void cancel(const std::shared_ptr<WaitNode>& base) override {
    auto node = std::static_pointer_cast<Node>(base);
    std::lock_guard lock(mutex_);
    if (node->state == WaitState::waiting) {
      auto& queue = node->amount == kRecv ? receivers_ : senders_;
      std::erase(queue, node);
      node->state = WaitState::cancelled;
      resume(node);
    } else if (node->state == WaitState::granted && node->amount == kRecv && node->item) {
      // The item reached a receiver that no longer wants it: it goes back first in
      // line, to a waiting receiver if there is one (after close too: receivers
      // are not told the end while an item may still come back).
      T item = std::move(*node->item);
      node->item.reset();
      node->state = WaitState::cancelled;
      --in_flight_;
      if (!receivers_.empty())
        hand_to_receiver_locked(std::move(item));
      else
        items_.push_front(std::move(item));
    }
    // A granted send already delivered its item: it stays a success.
  }

  // Counted handles (Sender / Receiver); the last of either kind closes.
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++sender_count_;
  }
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receiver_count_;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = --sender_count_ == 0;
    }
    if (last) close();
  }
  void drop_receiver() {
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = --receiver_count_ == 0;
    }
    if (last) close();
  }

 private:
  // Closed, and no item left: neither queued nor on its way to a receiver that
  // might still hand it back.
  bool drained_locked() const { return closed_ && items_.empty() && in_flight_ == 0; }
  void end_receivers_if_drained_locked() {
    if (!drained_locked()) return;
    for (auto& node : receivers_) finish_locked(node, WaitState::closed);
    receivers_.clear();
  }
  void finish_locked(const std::shared_ptr<Node>& node, WaitState state) {
    node->state = state;
    resume(node);
  }
  void hand_to_receiver_locked(T&& item) {
    auto node = std::move(receivers_.front());
    receivers_.pop_front();
    node->item.emplace(std::move(item));
    ++in_flight_;
    finish_locked(node, WaitState::granted);
  }
  void admit_sender_locked() {
    while (!senders_.empty() && (!capacity_ || items_.size() < *capacity_)) {
      auto node = std::move(senders_.front());
      senders_.pop_front();
      items_.push_back(std::move(*node->item));
      node->item.reset();
      finish_locked(node, WaitState::granted);
    }
  }

  mutable std::mutex mutex_;
  std::optional<std::size_t> capacity_;
  std::deque<T> items_;
  std::size_t in_flight_ = 0;  // handed to receivers that have not resumed yet
  bool closed_ = false;
  std::size_t sender_count_ = 0;
  std::size_t receiver_count_ = 0;
  std::deque<std::shared_ptr<Node>> receivers_;
  std::deque<std::shared_ptr<Node>> senders_;
};

template <class T>
asio::awaitable<std::expected<void, T>> channel_send(std::shared_ptr<ChannelState<T>> state,
                                                     T item) {
  const bool cancelled = co_await is_cancelled_now();
  if (cancelled) co_return std::unexpected(std::move(item));
  // Room, or a receiver waiting: done without a wait node and without the
  // resumption a wait posts.
  auto sent = state->try_send(std::move(item));
  if (sent) co_return std::expected<void, T>{};
  if (sent.error().closed) co_return std::unexpected(std::move(sent.error().item));
  item = std::move(sent.error().item);
  auto node = std::make_shared<ChannelNode<T>>();
  node->amount = ChannelState<T>::kSend;
  node->item.emplace(std::move(item));
  co_await wait(*state, node);
  if (node->state == WaitState::granted) co_return std::expected<void, T>{};
  co_return std::unexpected(std::move(*node->item));
}

template <class T>
asio::awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> state) {
  const bool cancelled = co_await is_cancelled_now();
  if (cancelled) co_return std::nullopt;
  // A queued item is granted at once too, but the receive still completes through
  // its posted resumption, which a cancellation can revoke: a receive that
  // returned an item without suspending would reach a race's end only after its
  // rival (co_spawn posts the completion of a branch that never suspended), and
  // the loser's item would be dropped with the race's result.
  auto node = std::make_shared<ChannelNode<T>>();
  node->amount = ChannelState<T>::kRecv;
  co_await wait(*state, node);
  if (node->state != WaitState::granted) co_return std::nullopt;
  state->taken();
  co_return std::move(node->item);
}

}  // namespace detail

// Operations shared by every handle kind. Thread-safe; waiters resume on their own
// executor and are served in arrival order.
template <class T>
class ChannelHandle {
 public:
  // Waits for room in a bounded channel. The item is handed back when the channel
  // is (or gets) closed, or when the send is cancelled before the item was queued;
  // a send that already queued its item stays a success even if cancelled after.
  boost::asio::awaitable<std::expected<void, T>> send(T item) const {
    return detail::channel_send(state_, std::move(item));
  }
  std::expected<void, TrySendError<T>> try_send(T item) const {
    return state_->try_send(std::move(item));
  }
  // The next item; nullopt once the channel is closed and drained, or when the
  // receive is cancelled. A cancelled receive loses no item: one that reached it
  // as it was cancelled goes back to the front of the queue (over the capacity of
  // a bounded channel if it must; see the top of this file).
  boost::asio::awaitable<std::optional<T>> recv() const { return detail::channel_recv(state_); }
  std::expected<T, TryRecvError> try_recv() const { return state_->try_recv(); }
  // Later sends fail (handing their items back); queued items can still be
  // received; pending receivers see the end once the queue is drained.
  void close() const { state_->close(); }
  bool is_closed() const { return state_->is_closed(); }
  std::size_t size() const { return state_->size(); }

 protected:
  ChannelHandle() = default;
  explicit ChannelHandle(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// An uncounted handle: copies share the channel, and only close() closes it.
template <class T>
class Channel : public ChannelHandle<T> {
 public:
  // capacity 0 is taken as 1.
  static Channel bounded(std::size_t capacity) {
    return Channel(std::make_shared<detail::ChannelState<T>>(capacity));
  }
  static Channel unbounded() {
    return Channel(std::make_shared<detail::ChannelState<T>>(std::nullopt));
  }

 private:
  explicit Channel(std::shared_ptr<detail::ChannelState<T>> state)
      : ChannelHandle<T>(std::move(state)) {}
};

// Counted handles: the channel closes when the last Sender is destroyed (the
// receivers drain what is queued, then see the end) or when the last Receiver is
// destroyed (sends hand their items back). Copies count as further handles.
template <class T>
class Sender : public ChannelHandle<T> {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
      : ChannelHandle<T>(std::move(state)) {
    this->state_->add_sender();
  }
  Sender(const Sender& other) : ChannelHandle<T>(other.state_) { this->state_->add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(this->state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (this->state_) this->state_->drop_sender();
  }
};

template <class T>
class Receiver : public ChannelHandle<T> {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
      : ChannelHandle<T>(std::move(state)) {
    this->state_->add_receiver();
  }
  Receiver(const Receiver& other) : ChannelHandle<T>(other.state_) { this->state_->add_receiver(); }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(this->state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (this->state_) this->state_->drop_receiver();
  }
};

template <class T>
struct ChannelPair {
  Sender<T> sender;
  Receiver<T> receiver;
};

// capacity 0 is taken as 1.
template <class T>
ChannelPair<T> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return ChannelPair<T>{Sender<T>(state), Receiver<T>(state)};
}

template <class T>
ChannelPair<T> make_unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(std::nullopt);
  return ChannelPair<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::async
