// What the paged listing streams share whatever their page type: progress over a
// started producer, its locked start on the first request, close, position reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orv_kiv_sdk/error.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/rw_lock.h"

namespace kivnativeclient_core::listing {

// The consumer side of a started producer: the first failure, which every later
// request repeats, and whether the end was reached.
class PageProgress {
 public:
  // The stored error, or whether more items may come.
  KivResult<bool> peek() const;
  // What a receive that came back empty-handed means: the request was cancelled
  // while the queue is open or still holds items; otherwise the queue is closed
  // and drained, the end is reached and "no next page error" is the answer.
  KivError empty_receive(std::string_view stream_name, bool queue_closed, std::size_t queued);
  void store_error(const KivError& error);
  void reached_end() { finished_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> finished_{false};
  std::atomic<std::shared_ptr<const KivError>> stored_error_;
};

// The position cells a stream can report.
enum class PositionField { Prefix, ContinuationToken, KeyMarker, VersionIdMarker };

// The shared life of a paged listing stream; the stream supplies its producer
// through the virtual hooks, which run under the stream's lock.
class PagedStream {
 public:
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

 protected:
  // The lock held while a request receives from the producer: shared when the
  // producer was already running, exclusive when this request started it.
  using Lease = std::variant<platform::async::ReadGuard, platform::async::WriteGuard>;

  explicit PagedStream(std::string_view stream_name) : name_(stream_name) {}
  virtual ~PagedStream() = default;
  PagedStream(const PagedStream&) = delete;
  PagedStream& operator=(const PagedStream&) = delete;

  // The producer started exactly once, by the first request that finds it
  // missing under the exclusive lock; refused once the stream is closed before
  // that.
  boost::asio::awaitable<KivResult<Lease>> started();
  // Marks the stream closed, ends the producer's waits, then under the exclusive
  // lock stops a started producer. Only the first call does anything.
  boost::asio::awaitable<void> close_paged();
  // Absent before the producer was started.
  boost::asio::awaitable<KivResult<std::optional<std::string>>> position(PositionField field);

  virtual bool has_background() const = 0;
  virtual void start_background() = 0;
  virtual boost::asio::awaitable<void> stop_background() = 0;
  virtual std::string load_position(PositionField field) const = 0;

  // Cancelled by close and on drop: the producer's waits end at once.
  platform::async::CancellationToken stop_;

 private:
  KivError failure(std::string_view what) const;

  const std::string_view name_;
  std::atomic<bool> closed_{false};
  platform::async::AsyncRwLock lock_;
};

}  // namespace kivnativeclient_core::listing
