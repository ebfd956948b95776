// PartChannel: the bounded queue of parts between a writer and its dispatch
// task, with the count of parts sent and a close that happens once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "kivnativeclient_core/store/write_part.h"
#include "platform/async/channel.h"

namespace kivnativeclient_core::store {

class PartChannel {
 public:
  explicit PartChannel(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        channel_(platform::async::Channel<WritePart>::bounded(capacity_)) {}

  // Waits for room; a closed channel hands the part back.
  boost::asio::awaitable<std::optional<WritePart>> send(WritePart part) {
    auto sent = co_await channel_.send(std::move(part));
    if (!sent) co_return std::move(sent.error());
    sent_.fetch_add(1);
    co_return std::nullopt;
  }
  enum class TrySend { Sent, Full, Closed };
  // Sends without waiting; a part that is not sent stays in `part`.
  TrySend try_send(WritePart& part) {
    auto sent = channel_.try_send(std::move(part));
    if (sent) {
      sent_.fetch_add(1);
      return TrySend::Sent;
    }
    part = std::move(sent.error().item);
    return sent.error().closed ? TrySend::Closed : TrySend::Full;
  }
  // The next part; none once closed and drained.
  boost::asio::awaitable<std::optional<WritePart>> recv() { return channel_.recv(); }
  void close() {
    bool expected = false;
    if (closed_.compare_exchange_strong(expected, true)) channel_.close();
  }

  std::size_t capacity() const { return capacity_; }
  std::uint64_t sent() const { return sent_.load(); }
  bool is_closed() const { return closed_.load(); }

 private:
  std::size_t capacity_;
  platform::async::Channel<WritePart> channel_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> closed_{false};
};

inline std::shared_ptr<PartChannel> part_channel_with_capacity(std::size_t capacity) {
  return std::make_shared<PartChannel>(capacity);
}

}  // namespace kivnativeclient_core::store
