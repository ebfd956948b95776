// What the paged listing streams share whatever their page type: the started
// producer with its queue and positions, progress over it, its locked start on
// the first request, close, position reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kivnativeclient_core/list_stream/page_producer.h"
#include "orv_kiv_sdk/error.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/notify.h"
#include "platform/async/runtime.h"
#include "platform/async/rw_lock.h"
#include "platform/async/spawn.h"
#include "platform/sync/shared_cell.h"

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
  // Marks the end; true for the one caller that marked it first.
  bool claim_end() { return !finished_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> finished_{false};
  platform::sync::SharedCell<const KivError> stored_error_;
};

// The position cells a stream can report.
enum class PositionField { Prefix, ContinuationToken, KeyMarker, VersionIdMarker };

std::shared_ptr<const std::string> shared_text(std::string text);

// The blocking entries add no error of their own beyond a runtime that cannot
// run them (shut down, or called from one of its own threads).
template <class T>
KivResult<T> block(platform::async::Runtime& runtime, boost::asio::awaitable<KivResult<T>> task) {
  auto outcome = runtime.try_block_on(std::move(task));
  if (!outcome) return std::unexpected(KivError::client_error_from_string(outcome.error().message));
  return std::move(*outcome);
}

// A stream's producer once started: its queue, the consumer's progress, the
// position of the latest page and the task itself.
template <class Page>
class Background {
 public:
  platform::async::Receiver<PageItem<Page>> receiver;
  PageProgress progress;
  // Awaited by close (ended()).
  platform::async::JoinHandle<void> producer;

  explicit Background(platform::async::Receiver<PageItem<Page>> queue)
      : receiver(std::move(queue)) {}

  void set_position(PositionField field, std::string text) {
    positions_[static_cast<std::size_t>(field)].store(shared_text(std::move(text)));
  }
  std::string position(PositionField field) const {
    auto text = positions_[static_cast<std::size_t>(field)].load();
    return text ? *text : std::string();
  }

  // The next page; absent at the end. A failed listing gives its error on this
  // and every later call. `stop` is the stream's close.
  boost::asio::awaitable<KivResult<std::optional<Page>>> next_page(
      std::string_view stream_name, platform::async::CancellationToken stop) {
    auto more = progress.peek();
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::optional<Page>();
    std::optional<PageItem<Page>> item;
    {
      Taking taking(*this);
      auto receiving = receive(std::move(stop));
      item = co_await std::move(receiving);
      if (item && !item->result) {
        progress.store_error(item->result.error());
      } else if (item && item->is_last) {
        progress.reached_end();
      }
    }
    if (!item) {
      if (!receiver.is_closed() || receiver.size() > 0) {
        co_return std::unexpected(
            progress.empty_receive(stream_name, receiver.is_closed(), receiver.size()));
      }
      // Callers taking pages at once: once the queue is closed and drained, the
      // one that took the last page (or the error) may still be recording it.
      // The end it reached is this caller's end too, never an error; without
      // one, a single caller hears "no next page error" and the rest the end.
      co_await others_settled();
      auto settled = progress.peek();
      if (!settled) co_return std::unexpected(std::move(settled.error()));
      if (!*settled || !progress.claim_end()) co_return std::optional<Page>();
      co_return std::unexpected(progress.empty_receive(stream_name, true, 0));
    }
    if (!item->result) co_return std::unexpected(std::move(item->result.error()));
    co_return std::optional<Page>(std::move(*item->result));
  }

  // Closes the queue: the producer's next send fails and it ends.
  void stop() { receiver.close(); }

  // Until the producer task has ended, however it ended (its outcome is of no
  // use to anyone once the stream is closed).
  boost::asio::awaitable<void> ended() {
    auto joining = producer.join();
    auto joined = co_await std::move(joining);
    (void)joined;
  }

 private:
  // The next item. A close of the stream closes the queue as it cancels `stop`
  // (PagedStream::close_paged), so a wait here ends with an item still queued or
  // with the end; no item is lost.
  boost::asio::awaitable<std::optional<PageItem<Page>>> receive(
      platform::async::CancellationToken stop) {
    if (stop.is_cancelled()) receiver.close();
    auto receiving = receiver.recv();
    co_return co_await std::move(receiving);
  }

  // Counts a caller from the start of its receive until what it received is
  // recorded, however the receive ends.
  struct Taking {
    Background& background;
    explicit Taking(Background& b) : background(b) { background.taking_.fetch_add(1); }
    ~Taking() {
      background.taking_.fetch_sub(1);
      background.settled_.notify_waiters();
    }
    Taking(const Taking&) = delete;
    Taking& operator=(const Taking&) = delete;
  };

  // Until no other caller is between taking an item and recording what it meant.
  boost::asio::awaitable<void> others_settled() {
    for (;;) {
      auto settled = settled_.registration();
      if (taking_.load() == 0) co_return;
      co_await settled.wait();
    }
  }

  std::array<platform::sync::SharedCell<const std::string>, 4> positions_;
  // Callers between the start of a receive and the recording of its item.
  std::atomic<int> taking_{0};
  platform::async::Notify settled_;
};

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
  // Marks the stream closed, ends the waits for an item and for read-ahead
  // permits, then under the exclusive lock closes a started producer's queue
  // and waits until the producer has ended: a listing request in flight runs
  // to its answer (or its time-out) first. Only the first call does anything.
  boost::asio::awaitable<void> close_paged();
  // Absent before the producer was started.
  boost::asio::awaitable<KivResult<std::optional<std::string>>> position(PositionField field);

  // Called with the stream's exclusive lock held; stop_background also by close
  // without it once the producer was started (see queue_started_), so it must
  // only close the started producer's queue.
  virtual bool has_background() const = 0;
  virtual void start_background() = 0;
  virtual void stop_background() = 0;
  // Until the started producer has ended.
  virtual boost::asio::awaitable<void> background_ended() = 0;
  virtual std::string load_position(PositionField field) const = 0;

  // Cancelled by close and on drop: waits for an item, a read-ahead permit or a
  // read stream opening end at once, and no further request is sent; a listing
  // request in flight runs on.
  platform::async::CancellationToken stop_;

 private:
  KivError failure(std::string_view what) const;

  const std::string_view name_;
  std::atomic<bool> closed_{false};
  platform::async::AsyncRwLock lock_;
  // Set once the producer is started. Close reads it after cancelling stop_ and
  // closes a started queue at once, without the lock that a waiting batch
  // request holds: the wait then ends by itself. A request that starts the
  // producer after close read false sees stop_ cancelled instead.
  std::mutex queue_mutex_;
  bool queue_started_ = false;
};

}  // namespace kivnativeclient_core::listing
