// ObjectFetcher: one contiguous byte range of a read stream, filled by a
// background fetch task through a chunk channel under a byte budget, and the
// reader's side of that channel (next chunk, stop, range end).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kivnativeclient_core/read_stream/chunk.h"
#include "kivnativeclient_core/read_stream/fetch_control.h"
#include "platform/async/channel.h"
#include "platform/async/notify.h"
#include "platform/async/spawn.h"

namespace kivnativeclient_core {
struct SharedPrefetch;
}

namespace kivnativeclient_core::read_stream {

using NotifyPtr = std::shared_ptr<platform::async::Notify>;

// The fetched-but-unread bytes a fetcher may hold: a single chunk is always
// admitted when nothing else is in flight.
struct ByteBudget {
  static constexpr std::int64_t kLimit = 20 << 20;
  explicit ByteBudget(NotifyPtr stream_cancel, bool budget_on = true)
      : on(budget_on), cancel(std::move(stream_cancel)) {}

  // Takes a chunk's length out of the used bytes (the receiving side).
  void give_back(std::int64_t bytes);
  // True when no chunk bytes wait in the channel for the reader.
  bool empty();

  const bool on;
  platform::async::Notify changed;
  std::mutex mutex;
  std::int64_t used = 0;
  const std::int64_t limit = kLimit;
  platform::async::Channel<Chunk> channel = platform::async::Channel<Chunk>::unbounded();
  std::atomic<std::int64_t> in_flight{0};
  const NotifyPtr cancel;
};

// Hands a chunk to the fetcher's channel, waiting for budget. The chunk comes
// back when it was not sent (cancelled while waiting, or the channel is closed).
boost::asio::awaitable<std::optional<Chunk>> send_chunk(Chunk chunk, ByteBudget& budget);

// A read-ahead slot taken beyond the stream's queue limit: one of the stream's
// extra fetchers and one of the client-wide ones, both given back on release.
class ExtraSlot {
 public:
  // None when the stream's counter is at `stream_limit` or the client's slots are used up.
  static std::optional<ExtraSlot> take(std::shared_ptr<std::atomic<std::int64_t>> stream_count,
                                       std::int64_t stream_limit,
                                       std::shared_ptr<SharedPrefetch> shared);
  ExtraSlot(ExtraSlot&& other) noexcept;
  ExtraSlot& operator=(ExtraSlot&&) = delete;
  ExtraSlot(const ExtraSlot&) = delete;
  ~ExtraSlot();

 private:
  ExtraSlot(std::shared_ptr<std::atomic<std::int64_t>> stream_count,
            std::shared_ptr<SharedPrefetch> shared)
      : stream_count_(std::move(stream_count)), shared_(std::move(shared)) {}
  std::shared_ptr<std::atomic<std::int64_t>> stream_count_;
  std::shared_ptr<SharedPrefetch> shared_;
};

// What a fetcher shares with its fetch task.
struct FetcherParts {
  std::shared_ptr<FetchControl> control;
  std::shared_ptr<std::atomic<std::int64_t>> fetched;
  std::shared_ptr<ByteBudget> budget;
  // Woken by stop(): ends the task's quota waits.
  NotifyPtr notify;
  // Set while the fetcher is the one the reader consumes.
  std::shared_ptr<std::atomic<bool>> active;
  // Present when the fetcher's bytes belong to a whole-object CRC-64 pass; the
  // task stores the range's CRC-64 here before it sends the last chunk.
  std::shared_ptr<std::atomic<std::uint64_t>> crc_cell;
};

class ObjectFetcher {
 public:
  ObjectFetcher(FetcherParts parts, std::int64_t start, std::int64_t request_size);
  // Closes the channel and wakes the task so that it ends; never waits.
  ~ObjectFetcher();
  ObjectFetcher(const ObjectFetcher&) = delete;
  ObjectFetcher& operator=(const ObjectFetcher&) = delete;

  // The next chunk of at most n bytes (a longer one is split and its rest kept);
  // none once the channel is closed and empty.
  boost::asio::awaitable<std::optional<Chunk>> next_chunk(std::int64_t n);
  // Ends the fetcher: closes and drains the channel, gives back its extra slot
  // and waits for its task. A second stop finds nothing to do.
  boost::asio::awaitable<void> stop();
  // The range start plus its published length (start - 1 for a failed fetch).
  boost::asio::awaitable<std::int64_t> range_end();
  // Sets the active flag; true when it changed.
  bool activate();
  void deactivate();
  // Takes the CRC-64 cell out (a fetcher is folded at most once).
  std::shared_ptr<std::atomic<std::uint64_t>> take_crc_cell();

  const FetcherParts& parts() const { return parts_; }
  std::int64_t start() const { return start_; }
  std::int64_t request_size() const { return request_size_; }
  void set_task(platform::async::JoinHandle<void> task) { task_ = std::move(task); }
  void set_extra_slot(ExtraSlot slot) { slot_.emplace(std::move(slot)); }
  bool has_extra_slot() const { return slot_.has_value(); }
  // True while the task still has bytes of the range to deliver: its length not
  // yet known, or fewer bytes delivered than it. A failed fetch delivers no more.
  bool receiving() const;
  // The read-ahead lane (a shard beside the reader's) its task runs on, if any.
  void set_lane(std::size_t lane) { lane_ = lane; }
  std::optional<std::size_t> lane() const { return lane_; }

 private:
  FetcherParts parts_;
  const std::int64_t start_;
  const std::int64_t request_size_;
  std::optional<Chunk> pending_;
  std::optional<platform::async::JoinHandle<void>> task_;
  std::optional<ExtraSlot> slot_;
  std::optional<std::size_t> lane_;
};

}  // namespace kivnativeclient_core::read_stream
