/*
 * Carries a range's bytes from its fetch task to the reader through an unbounded channel, held
 * back by a byte budget when that is on. The task charges each chunk in send_chunk, and next_chunk
 * takes it off again on receipt, which wakes a sender waiting for room. Stopping closes the
 * channel first and joins the task last, so that a waiting task can get out before it is waited
 * for.
 */
#include "kivnativeclient_core/read_stream/fetcher.h"

#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/read_stream/cancel_race.h"

namespace kivnativeclient_core::read_stream {

boost::asio::awaitable<bool> first_fired(platform::async::Notified first,
                                         platform::async::Notified second) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (race_detail::coin()) {
    auto raced = co_await (first.wait() || second.wait());
    co_return raced.index() == 0;
  }
  auto raced = co_await (second.wait() || first.wait());
  // The operands are swapped in this branch, so index 1 means `first` won.
  co_return raced.index() == 1;
}

void ByteBudget::give_back(std::int64_t bytes) {
  if (on) {
    {
      std::lock_guard lock(mutex);
      used -= bytes;
    }
    changed.notify_waiters();
  }
}

bool ByteBudget::empty() {
  std::lock_guard lock(mutex);
  return used == 0;
}

boost::asio::awaitable<std::optional<Chunk>> send_chunk(Chunk chunk, ByteBudget& budget) {
  const std::int64_t size = chunk.length();
  const auto admit = [&] {
    std::lock_guard lock(budget.mutex);
    // The limit is 20 MiB: with all but 64 KiB used, a 128 KiB chunk waits. With nothing used even
    // a 30 MiB chunk passes, as it would otherwise wait for ever.
    if (budget.used != 0 && budget.used + size > budget.limit) return false;
    budget.used += size;
    return true;
  };
  // A chunk that fits is admitted without registering for wake-ups, which only
  // a wait needs; the budget is rarely full.
  if (budget.on && !admit()) {
    for (;;) {
      // Both registrations come before the second admit() and the closed check, so a give_back or
      // a cancellation landing between those checks and the wait still ends the wait.
      auto budget_changed = budget.changed.registration();
      auto cancelled = budget.cancel->registration();
      if (admit()) break;
      if (budget.channel.is_closed() || cancelled.is_notified()) co_return std::move(chunk);
      const bool budget_first =
          co_await first_fired(std::move(budget_changed), std::move(cancelled));
      if (!budget_first) co_return std::move(chunk);
    }
  }
  // The channel is unbounded: a send never waits.
  auto sent = budget.channel.try_send(std::move(chunk));
  if (sent) {
    budget.in_flight.fetch_add(1);
    co_return std::nullopt;
  }
  budget.give_back(size);
  co_return std::move(sent.error().item);
}

std::optional<ExtraSlot> ExtraSlot::take(std::shared_ptr<std::atomic<std::int64_t>> stream_count,
                                         std::int64_t stream_limit,
                                         std::shared_ptr<SharedPrefetch> shared) {
  if (!stream_count || !shared || stream_count->load() >= stream_limit) return std::nullopt;
  std::int64_t in_use = shared->in_use.load();
  do {
    // A failed exchange reloads in_use and the limit is tested again: with a limit of 4 and 3 in
    // use, two racing takers cannot both get the last slot.
    if (in_use >= shared->limit) return std::nullopt;
  } while (!shared->in_use.compare_exchange_weak(in_use, in_use + 1));
  stream_count->fetch_add(1);
  return ExtraSlot(std::move(stream_count), std::move(shared));
}

// Moving leaves the source's pointers null, so its destructor gives nothing back and the slot is
// released once.
ExtraSlot::ExtraSlot(ExtraSlot&& other) noexcept
    : stream_count_(std::move(other.stream_count_)), shared_(std::move(other.shared_)) {}

ExtraSlot::~ExtraSlot() {
  if (stream_count_) stream_count_->fetch_sub(1);
  if (shared_) shared_->in_use.fetch_sub(1);
}

ObjectFetcher::ObjectFetcher(FetcherParts parts, std::int64_t start, std::int64_t request_size)
    : parts_(std::move(parts)), start_(start), request_size_(request_size) {}

ObjectFetcher::~ObjectFetcher() {
  parts_.budget->channel.close();
  parts_.notify->notify_waiters();
}

boost::asio::awaitable<std::optional<Chunk>> ObjectFetcher::next_chunk(std::int64_t n) {
  std::optional<Chunk> chunk = std::exchange(pending_, std::nullopt);
  if (!chunk) {
    chunk = co_await parts_.budget->channel.recv();
    if (!chunk) co_return std::nullopt;
    // The whole chunk leaves the budget even when only part is returned: with n = 100, a 250-byte
    // chunk gives back 250, and the 150 bytes kept in pending_ are no longer charged.
    parts_.budget->give_back(chunk->length());
    parts_.budget->in_flight.fetch_sub(1);
  }
  std::optional<Chunk> result;
  if (chunk->length() > n) {
    result = chunk->split_to(n);
    pending_ = std::move(chunk);
  } else {
    result = std::move(chunk);
  }
  co_await parts_.control->consume(-result->length());
  co_return result;
}

boost::asio::awaitable<void> ObjectFetcher::stop() {
  auto& budget = *parts_.budget;
  budget.channel.close();
  parts_.notify->notify_waiters();
  std::int64_t drained = 0;
  while (auto chunk = budget.channel.try_recv()) {
    budget.in_flight.fetch_sub(1);
    drained += chunk->length();
  }
  // With the budget on, this wakes a sender waiting for room even if nothing was drained. It finds
  // the channel closed and gets its chunk back, so the join below does not wait on it.
  budget.give_back(drained);
  pending_.reset();
  slot_.reset();
  if (auto task = std::exchange(task_, std::nullopt)) (void)co_await task->join();
}

boost::asio::awaitable<std::int64_t> ObjectFetcher::range_end() {
  const std::int64_t length = co_await parts_.control->wait_length();
  co_return start_ + length;
}

bool ObjectFetcher::receiving() const {
  const auto value = parts_.control->peek();
  if (!value) return true;
  return value->length >= 0 && parts_.fetched->load() < value->length;
}

bool ObjectFetcher::activate() {
  bool expected = false;
  // Only the call that flips the flag returns true, so ReadStream::activate wakes the quota
  // waiters once per activation, not on repeated calls.
  return parts_.active->compare_exchange_strong(expected, true);
}

void ObjectFetcher::deactivate() { parts_.active->store(false); }

std::shared_ptr<std::atomic<std::uint64_t>> ObjectFetcher::take_crc_cell() {
  return std::exchange(parts_.crc_cell, nullptr);
}

}  // namespace kivnativeclient_core::read_stream
