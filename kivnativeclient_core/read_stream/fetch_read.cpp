// How a read finds its bytes: continue or seek, advance through the fetchers,
// take chunks, and check a whole-object read in order against its CRC-64.
#include "kivnativeclient_core/read_stream/stream.h"

#include "kivnativeclient_core/common/crc.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/read_stream/cancel_race.h"
#include "kivnativeclient_core/read_stream/fetch_task.h"
#include "platform/log/log.h"

namespace kivnativeclient_core {

namespace {

using read_stream::Chunk;
using read_stream::kTarget;

constexpr std::string_view kClosedRead = "read on closed object fetcher";

}  // namespace

boost::asio::awaitable<KivResult<std::optional<read_stream::ChunkList>>> ReadStream::fetch_read(
    std::int64_t offset, std::int64_t length, bool first_chunk_only,
    read_stream::ChunkHandoff* handoff) {
  using Result = std::optional<ChunkList>;
  // Checked before the lock so that a closed stream answers without queueing behind a running
  // read; a lock that yields no guard is reported the same way.
  if (closed_->load()) co_return orv_kiv_sdk::fail(kClosedRead);
  auto guard = co_await mutex_.lock();
  if (!guard) co_return orv_kiv_sdk::fail(kClosedRead);
  auto& state = state_;
  // Grows to the largest read length seen, up to the cap, and is not lowered by smaller reads.
  state.request_size = std::min(std::max(state.request_size, length), FetchState::kMaxRequestSize);

  auto info = co_await object_info_for_read(offset);
  if (!info) co_return std::unexpected(std::move(info.error()));
  const std::int64_t size = info->size;
  const std::uint64_t expected_crc = info->crc64;

  // For a size of 100, a read of 20 at offset 90 is cut to 10, and one at offset 120 gets 0
  // instead of a negative count.
  const std::int64_t n = size >= offset ? std::min(size - offset, length) : 0;
  if (n == 0) {
    // A read that finds no bytes left can still be the one that completes the whole-object check,
    // so it verifies before reporting the end.
    if (auto verified = co_await verify_crc64(size, expected_crc, offset); !verified)
      co_return std::unexpected(std::move(verified.error()));
    co_return Result{};
  }
  if (offset == 0 && n == FetchState::kFirstRequestSize && state.history.empty() &&
      state.queue.empty() && !params_.start_at_max_window)
    state.window = PrefetchParams::kInitialWindow + FetchState::kFirstRequestSize;
  // Offset 0 is where a checked pass can begin, since the running CRC has to cover the object from
  // its first byte.
  if (offset == 0 && state.crc_allowed) {
    state.crc_active = true;
    state.running_crc = 0;
  }
  // A read that continues at the position counts towards the run that advance() requires before it
  // starts fetching ahead.
  if (offset == state.position) {
    ++state.sequential;
  } else {
    // A jump breaks the unbroken byte sequence the running CRC stands for, so the comparison is
    // off from here.
    state.crc_active = false;
    auto sought = co_await seek(offset);
    if (!sought) {
      platform::log::error(kTarget,
                           "[read_stream] try seek to start {} failed, bucket {}, key {}, {}",
                           offset, info_->bucket(), info_->key(), sought.error().format_message());
      // A failed seek may already have moved the position and stopped fetchers, so the state is
      // rebuilt at this offset before the error goes out.
      co_await reset(offset);
      co_return std::unexpected(std::move(sought.error()));
    }
    // NotServed means the seek found no usable fetcher or history; the reset leaves no current
    // fetcher, and the advance below then starts one at the offset.
    if (*sought == SeekResult::NotServed) {
      co_await reset(offset);
    } else if (*sought == SeekResult::ServedShort) {
      ++state.sequential;
    }
  }
  co_await advance();

  std::int64_t remaining = n;
  std::optional<ChunkList> list;
  while (remaining >= 1 && state.current) {
    auto chunk = co_await state.current->next_chunk(remaining);
    if (!chunk) {
      co_await reset(offset);
      platform::log::error(kTarget, "[read_stream] read chunk error, get none, bucket {}, key {}",
                           info_->bucket(), info_->key());
      co_return orv_kiv_sdk::fail("read chunk error, get none");
    }
    if (chunk->error()) {
      // Copied out because the reset that follows suspends, and the error has to outlive the
      // chunk.
      KivError error = *chunk->error();
      co_await reset(offset);
      platform::log::error(kTarget, "[read_stream] read chunk error, bucket {}, key {}, {}",
                           info_->bucket(), info_->key(), error.format_message());
      co_return std::unexpected(std::move(error));
    }
    if (chunk->start() != state.position) {
      platform::log::error(
          kTarget, "[read_stream] mismatch startOffset, expected {}, actual {}, bucket {}, key {}",
          state.position, chunk->start(), info_->bucket(), info_->key());
      // The text is built before the reset, which overwrites state.position with the read's
      // offset.
      auto error = KivError::client_error_from_string(
          fmt::format("[read_stream] mismatch startOffset, expected {}, actual {}", state.position,
                      chunk->start()));
      // Dropping the chunk returns its reservation before the reset waits for fetchers to stop.
      chunk.reset();
      // A fetcher out of step with the reader is never read on: the next read
      // at this offset starts from a clean state.
      co_await reset(offset);
      co_return std::unexpected(std::move(error));
    }
    // History must end exactly at the stream position. When the quota refuses a copy, keeping the
    // older chunks would leave a gap and a backward seek would replay wrong offsets, so all of it
    // goes.
    if (state.keep_history) {
      if (auto copy = chunk->try_copy())
        state.history.push(std::move(*copy));
      else
        state.history.clear();
    }
    const std::int64_t c = chunk->length();
    state.position += c;
    // One chunk that satisfies the read is returned in the list itself, even when a handoff was
    // given; the handoff is used only once a read needs more than one chunk.
    if (first_chunk_only || (!list && c == remaining)) {
      if (auto verified = co_await verify_crc64(size, expected_crc, offset); !verified)
        co_return std::unexpected(std::move(verified.error()));
      co_return ChunkList::with_chunk(std::move(*chunk), c);
    }
    if (!list) list.emplace();
    if (chunk->data()) {
      // Handed on before the advance, which may wait for a retired fetcher's task.
      if (handoff)
        handoff->push(std::move(*chunk));
      else
        list->chunks.push_back(std::move(*chunk));
    }
    // The total also counts chunks that went to the handoff, so it can exceed what the list still
    // holds.
    list->total += c;
    remaining -= c;
    // Only a read that goes on moves to the next fetcher now. The chunk that
    // ends the read leaves a used-up fetcher current; the next read's advance
    // retires it, so a reader that jumps elsewhere never starts the successor
    // range it would not read.
    if (remaining >= 1) co_await advance();
  }
  if (auto verified = co_await verify_crc64(size, expected_crc, offset); !verified)
    co_return std::unexpected(std::move(verified.error()));
  co_return list;
}

// Returns the object's information or its recorded error, starting a fetch if that is the only way
// to learn it. It may reset the stream, so it must run under the read lock.
boost::asio::awaitable<KivResult<read_stream::ObjectInfo>> ReadStream::object_info_for_read(
    std::int64_t offset) {
  for (;;) {
    // Both registrations are made before the checks, so information or a cancellation that arrives
    // in between still wakes the wait below.
    auto ready = info_->ready().registration();
    auto cancelled = cancel_->registration();
    if (auto info = info_->get()) {
      if (info->error) co_return std::unexpected(*info->error);
      co_return std::move(*info);
    }
    if (shut_down_->load()) co_return orv_kiv_sdk::fail(kClosedRead);
    // Only a fetcher started while the size is unknown learns the information;
    // when none is at work (a stream never opened, or one whose first fetch was
    // given up), start one at this read's offset instead of waiting for nobody.
    const bool nobody_fetching = state_.queue.empty() && (!state_.current || [&] {
                                   auto value = state_.current->parts().control->peek();
                                   return value && value->length < 0;
                                 }());
    if (nobody_fetching) {
      // The running CRC-64 covers the bytes from offset 0 up to the position only.
      if (offset != state_.position) state_.crc_active = false;
      // The reset clears any dead current fetcher, so advance() goes straight to starting a new
      // one, and the loop then looks again.
      co_await reset(offset);
      co_await advance();
      continue;
    }
    (void)co_await read_stream::first_fired(std::move(ready), std::move(cancelled));
  }
}

// Appends one finished range to the running CRC. The combination depends on order, so fetchers
// must be folded in offset order. The cell is taken out of the fetcher, which makes a second call
// for the same range do nothing.
void ReadStream::fold(ObjectFetcher& fetcher, std::int64_t length) {
  auto cell = fetcher.take_crc_cell();
  if (!cell) return;
  if (length < 0) {
    // A failed fetch delivered an unknown number of bytes: no whole-object
    // comparison can be made for this pass.
    state_.crc_active = false;
    return;
  }
  state_.running_crc =
      common::crc64_combine(state_.running_crc, cell->load(), static_cast<std::uint64_t>(length));
}

// Compares checksums only at the end of an unbroken pass over the object and succeeds without
// comparing in every other case. A mismatch is logged, counted and returned as an error after the
// stream is reset.
boost::asio::awaitable<KivResult<void>> ReadStream::verify_crc64(std::int64_t size,
                                                                 std::uint64_t expected,
                                                                 std::int64_t offset) {
  auto& state = state_;
  if (state.current) {
    const auto value = co_await state.current->parts().control->wait();
    // Bytes still due mean the range is not finished. A failed fetch, published as -1, also leaves
    // here, because its remaining count starts at -1.
    if (value.remaining != 0) co_return KivResult<void>{};
    // The last fetcher may stay current after the read ends, so its range is folded here instead
    // of waiting for a later advance.
    fold(*state.current, value.length);
  }
  if (state.base < size || state.position < size || !state.crc_active) co_return KivResult<void>{};
  const std::uint64_t actual = state.running_crc;
  bool matches = actual == expected;
  // A zero checksum on a non-empty object is treated as no checksum to compare with: it is logged
  // if the computed value differs, and the read passes.
  if (expected == 0 && size > 0) {
    if (actual != 0)
      platform::log::warn(kTarget,
                          "[read_stream] encounter crc64 is zero, actual {}, bucket {} with key {}",
                          actual, info_->bucket(), info_->key());
    matches = true;
  }
  if (matches) co_return KivResult<void>{};
  // Both texts name the CRC-64 computed from the bytes read first and the object's second.
  platform::log::error(kTarget,
                       "[read_stream] mismatched crc64, expected {}, actual {}, bucket {}, key {}",
                       actual, expected, info_->bucket(), info_->key());
  const MetricLabel labels[] = {{"bucket", info_->bucket()}};
  co_await metrics_->counter("kivclient.read.mismatch.crc", 1, labels);
  co_await reset(offset);
  co_return std::unexpected(KivError::client_error_from_string(
      fmt::format("[read_stream] mismatched crc64, expected {}, actual {}, bucket {} with key {}",
                  actual, expected, info_->bucket(), info_->key())));
}

// Retires a used-up current fetcher or, while one is still delivering, starts at most one further
// fetcher for read-ahead. It waits until the current range's length is known.
boost::asio::awaitable<void> ReadStream::advance() {
  auto& state = state_;
  if (!state.current) {
    make_successor_current();
    co_return;
  }
  const auto value = co_await state.current->parts().control->wait();
  // Zero means every byte was received, and a failed fetch is negative; both retire the fetcher.
  if (value.remaining <= 0) {
    // The fetcher is stopped before its checksum cell is read by fold, so the value is taken after
    // its work has ended.
    co_await state.current->stop();
    fold(*state.current, value.length);
    // The retired fetcher stays current when no successor exists.
    make_successor_current();
    co_return;
  }
  // Reading ahead needs a run of three: reads at 0, 10 and 20 of 10 bytes each bring the counter
  // to 3 on the third, while a reset starts it over.
  if (state.sequential < 3) co_return;
  if (!read_ahead_has_room()) co_return;
  if (has_read_ahead_place()) {
    if (auto next = start_next(read_stream::FetchPlacement::beside_reader))
      state.queue.push_back(std::move(next));
    co_return;
  }
  // Beyond the regular places a fetcher needs a slot counted against the extra limit. It is taken
  // before the start, so the limit is respected before any work begins, and then travels with the
  // fetcher.
  auto slot = read_stream::ExtraSlot::take(state.extra_count, PrefetchParams::kExtraLimit,
                                           state.shared_slots);
  if (!slot) co_return;
  auto next = start_next(read_stream::FetchPlacement::beside_reader);
  if (!next) co_return;
  next->set_extra_slot(std::move(*slot));
  state.queue.push_back(std::move(next));
}

bool ReadStream::read_ahead_has_room() const {
  const auto& pool = fetch_resources_.buffer_pool;
  if (!pool) return true;
  const auto& quota = pool->quota();
  const std::uint64_t capacity = quota->capacity();
  // A zero capacity sets no bound here. Otherwise, with a capacity of 100 and a request size of
  // 10, 40 bytes in use still pass, since 50 is half, and 41 do not.
  if (capacity == 0) return true;
  // Read-ahead chunks may fill only half of the quota and wait for room beyond
  // it, so a fetcher started while that half is taken would only hold a
  // connection and a body piece outside the quota until the readers catch up.
  return quota->used() + static_cast<std::uint64_t>(state_.request_size) <= capacity / 2;
}

// Queued fetchers come first because they hold the ranges that follow the current one; a new one
// is started only when the queue is empty.
void ReadStream::make_successor_current() {
  std::unique_ptr<ObjectFetcher> next;
  if (!state_.queue.empty()) {
    next = std::move(state_.queue.front());
    state_.queue.pop_front();
  } else {
    next = start_next(read_stream::FetchPlacement::reader_shard);
  }
  if (next) make_current(std::move(next));
}

// Drops all fetchers and history and makes the offset the new starting point, with the window and
// the sequential count back at their initial values. Each fetcher is moved out of the state before
// its stop is awaited, so the state does not refer to one being stopped.
boost::asio::awaitable<void> ReadStream::reset(std::int64_t offset) {
  auto& state = state_;
  if (auto current = std::move(state.current)) co_await current->stop();
  state.history.clear();
  while (!state.queue.empty()) {
    auto fetcher = std::move(state.queue.front());
    state.queue.pop_front();
    if (fetcher) co_await fetcher->stop();
  }
  state.position = offset;
  state.base = offset;
  state.window = params_.starting_window();
  state.sequential = 0;
  state.run_start = offset;
}

// Moves the stream to the target if what it already holds allows it. NotServed obliges the caller
// to reset, because fetchers may have been stopped and the position moved on the way.
boost::asio::awaitable<KivResult<ReadStream::SeekResult>> ReadStream::seek(std::int64_t target) {
  if (target < state_.position) return seek_backward(target);
  return seek_forward(target);
}

// Replays recent chunks from history. At position 100 with chunks 60-80 and 80-100, a seek to 70
// takes the second whole and splits the first: 60-70 returns to history and 70-80 is replayed
// ahead of 80-100.
boost::asio::awaitable<KivResult<ReadStream::SeekResult>> ReadStream::seek_backward(
    std::int64_t target) {
  auto& state = state_;
  const std::int64_t distance = state.position - target;
  if (distance > state.history.total()) co_return SeekResult::NotServed;
  std::deque<Chunk> replay;
  std::int64_t needed = distance;
  while (needed > 0) {
    auto chunk = state.history.pop_back();
    if (!chunk) break;
    const std::int64_t len = chunk->length();
    if (len <= needed) {
      needed -= len;
      replay.push_front(std::move(*chunk));
    } else {
      // The part before the target goes back, so the history again ends exactly where the stream
      // will stand.
      auto front = chunk->split_to(len - needed);
      state.history.push_unbounded(std::move(*front));
      needed = 0;
      replay.push_front(std::move(*chunk));
    }
  }
  if (auto current = std::move(state.current)) {
    const auto value = co_await current->parts().control->wait();
    // A fetcher with bytes still due continues right after the replay, so it waits at the front of
    // the queue; deactivated, it no longer counts as the one being read.
    if (value.remaining >= 1) {
      current->deactivate();
      state.queue.push_front(std::move(current));
    } else {
      co_await current->stop();
    }
  }
  // A fetcher preloaded with the replayed chunks: no task, no budget, and its
  // channel already closed behind them.
  std::int64_t total = 0;
  // The replayed length equals the distance, and publishing it up front lets advance() retire this
  // fetcher and return to the queued one once the replay is read.
  for (const auto& chunk : replay) total += chunk.length();
  read_stream::FetcherParts parts{
      .control = std::make_shared<read_stream::FetchControl>(total),
      .fetched = std::make_shared<std::atomic<std::int64_t>>(total),
      .budget = std::make_shared<read_stream::ByteBudget>(cancel_, false),
      .notify = std::make_shared<platform::async::Notify>(),
      .active = std::make_shared<std::atomic<bool>>(false),
      .crc_cell = nullptr};
  for (auto& chunk : replay)
    (void)co_await read_stream::send_chunk(std::move(chunk), *parts.budget);
  parts.budget->channel.close();
  make_current(std::make_unique<ObjectFetcher>(parts, target, state.request_size));
  state.position = target;
  // A jump back of less than 1 MiB still counts towards the sequential run; a longer one leaves
  // the counter as it is.
  co_return distance < (1 << 20) ? SeekResult::ServedShort : SeekResult::Served;
}

// Reaches the target by skipping whole ranges and then reading and discarding the bytes up to it,
// so open fetches are reused where that is possible.
boost::asio::awaitable<KivResult<ReadStream::SeekResult>> ReadStream::seek_forward(
    std::int64_t target) {
  auto& state = state_;
  auto chosen = std::move(state.current);
  if (!chosen) co_return SeekResult::NotServed;
  if (co_await chosen->range_end() <= target) {
    // The position follows each skipped range to its end, so it equals the start of the range
    // finally chosen and the count of bytes to discard is right.
    state.position = co_await chosen->range_end();
    co_await chosen->stop();
    chosen.reset();
    while (!state.queue.empty()) {
      auto next = std::move(state.queue.front());
      state.queue.pop_front();
      if (!next) continue;
      const std::int64_t end = co_await next->range_end();
      if (end > target) {
        chosen = std::move(next);
        break;
      }
      state.position = end;
      co_await next->stop();
    }
    // The skipped ranges were not read, so the older history no longer touches the new position.
    state.history.clear();
    if (!chosen) co_return SeekResult::NotServed;
  }
  // Only bytes fetched so far plus the reach are worth reading through; a target at or beyond that
  // is left to a new fetch.
  if (target >= chosen->start() + chosen->parts().fetched->load() + PrefetchParams::kSeekReach) {
    co_await chosen->stop();
    co_return SeekResult::NotServed;
  }
  // The chosen fetcher may come from the queue, where it was only reading ahead, so it is
  // activated before its chunks are awaited.
  activate(*chosen);
  std::int64_t remaining = target - state.position;
  while (remaining >= 1) {
    auto chunk = co_await chosen->next_chunk(remaining);
    if (!chunk) {
      co_await chosen->stop();
      co_return SeekResult::NotServed;
    }
    if (chunk->error()) {
      KivError error = *chunk->error();
      chunk->release_quota();
      co_await chosen->stop();
      co_return std::unexpected(std::move(error));
    }
    const std::int64_t c = chunk->length();
    remaining -= c;
    state.position += c;
    // The skipped chunk itself goes into history, with no copy needed since the reader does not
    // receive it; without history its destructor returns the reservation.
    if (state.keep_history) state.history.push(std::move(*chunk));
  }
  state.current = std::move(chosen);
  co_return SeekResult::ServedShort;
}

}  // namespace kivnativeclient_core
