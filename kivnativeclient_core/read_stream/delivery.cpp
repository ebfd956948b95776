// Turning fetched bytes into chunks: a read-ahead fetcher may fill at most half
// of the buffer quota and waits for room; the fetcher the reader consumes may
// fill all of it, and keeps a chunk unreserved when even the full quota is taken
// and its reader has nothing else of it to take.
#include "kivnativeclient_core/read_stream/fetch_task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log/log.h"

namespace kivnativeclient_core::read_stream {

namespace {

enum class ActiveReservation { Reserved, Unreserved, Inactive, Abandoned };

// The fetcher the reader consumes takes room up to the full quota and never
// waits while nothing of it is queued for the reader, who may be waiting for
// exactly this chunk. While the reader still has queued chunks to take, it waits
// for room instead: a fetcher running ahead of its reader would otherwise pile
// up unreserved chunks beyond the quota, up to its whole byte budget.
boost::asio::awaitable<ActiveReservation> reserve_active(QuotaLimiter& quota, std::uint64_t n,
                                                         FetchTaskInput& input) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& budget = *input.parts.budget;
  while (input.parts.active->load()) {
    auto released = quota.release_notifier()->registration();
    auto taken = budget.changed.registration();
    auto cancelled = input.cancel->registration();
    auto stopping = input.parts.notify->registration();
    if (quota.try_acquire(n, input.parts.active)) co_return ActiveReservation::Reserved;
    if (budget.empty()) co_return ActiveReservation::Unreserved;
    if (budget.channel.is_closed() || input.shut_down->load())
      co_return ActiveReservation::Abandoned;
    input.waited_for_room = true;
    (void)co_await (released.wait() || taken.wait() || cancelled.wait() || stopping.wait());
  }
  co_return ActiveReservation::Inactive;
}

// None when the wait for quota was abandoned (channel closed or stream shut down).
boost::asio::awaitable<std::optional<Chunk>> make_chunk(std::int64_t start, Bytes data,
                                                        FetchTaskInput& input) {
  const auto& quota = input.resources.buffer_pool ? input.resources.buffer_pool->quota() : nullptr;
  if (!quota) co_return Chunk(input.info->key(), start, std::move(data), nullptr);
  const auto n = static_cast<std::uint64_t>(data.size());
  const auto& active = input.parts.active;
  const auto budget = input.parts.budget;
  const auto shut_down = input.shut_down;
  for (;;) {
    if (active->load()) {
      switch (co_await reserve_active(*quota, n, input)) {
        case ActiveReservation::Reserved:
          co_return Chunk(input.info->key(), start, std::move(data), quota);
        case ActiveReservation::Unreserved:
          platform::log::warn(kTarget, "[read_stream] try reserve quota failed, skill this time");
          co_return Chunk(input.info->key(), start, std::move(data), nullptr);
        case ActiveReservation::Abandoned:
          co_return std::nullopt;
        case ActiveReservation::Inactive:
          break;
      }
    }
    // Tried first so that only a chunk that really waits marks the body held.
    if (quota->try_acquire(n, active))
      co_return Chunk(input.info->key(), start, std::move(data), quota);
    input.waited_for_room = true;
    QuotaCancel cancel{.notifiers = {input.cancel, input.parts.notify},
                       .abort_check = [budget, shut_down] {
                         return budget->channel.is_closed() || shut_down->load();
                       }};
    switch (co_await quota->acquire_with_flag(n, active, std::move(cancel))) {
      case AcquireOutcome::Acquired:
        co_return Chunk(input.info->key(), start, std::move(data), quota);
      case AcquireOutcome::Bypassed:
        // The fetcher became the reader's while it waited: the rule of the
        // active fetcher applies from here.
        continue;
      case AcquireOutcome::Aborted:
      case AcquireOutcome::TooLarge:
        break;
    }
    co_return std::nullopt;
  }
}

}  // namespace

// A piece read while the read-ahead half is taken would wait for room outside
// the quota, one per waiting fetcher; left unread, it waits in the socket. The
// room is reserved before the read, not only looked at: otherwise every
// read-ahead fetcher that found it free at once would read a piece into it,
// and all but the first would wait for room holding their piece outside it.
boost::asio::awaitable<QuotaPermit> reserve_read_ahead_room(FetchTaskInput& input) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& quota = input.resources.buffer_pool ? input.resources.buffer_pool->quota() : nullptr;
  if (!quota || quota->capacity() == 0) co_return QuotaPermit{};
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(input.request_size, 1));
  for (;;) {
    auto room = quota->low_water_notifier()->registration();
    auto cancelled = input.cancel->registration();
    auto stopping = input.parts.notify->registration();
    if (input.parts.active->load() || input.parts.budget->channel.is_closed() ||
        input.shut_down->load())
      co_return QuotaPermit{};
    // Measured against the read-ahead half while the fetcher is not the reader's.
    if (quota->waiting() == 0 && quota->try_acquire(n, input.parts.active))
      co_return QuotaPermit(quota, n);
    input.waited_for_room = true;
    (void)co_await (room.wait() || cancelled.wait() || stopping.wait());
  }
}

boost::asio::awaitable<bool> deliver_chunks(Bytes buffer, FetchTaskInput& input,
                                            std::int64_t& offset, QuotaPermit* room) {
  const std::int64_t limit = std::max<std::int64_t>(input.request_size, 1);
  bool ok = true;
  while (!buffer.empty()) {
    if (input.parts.budget->channel.is_closed()) co_return false;
    const auto m = static_cast<std::size_t>(
        std::min<std::int64_t>(limit, static_cast<std::int64_t>(buffer.size())));
    Bytes piece = buffer.slice(0, m);
    buffer = buffer.slice_from(m);
    std::optional<Chunk> chunk;
    if (room && room->limiter() && room->hand_over(m))
      chunk.emplace(input.info->key(), offset, std::move(piece), room->limiter());
    else
      chunk = co_await make_chunk(offset, std::move(piece), input);
    if (!chunk) co_return false;
    offset += static_cast<std::int64_t>(m);
    auto returned = co_await send_chunk(std::move(*chunk), *input.parts.budget);
    if (returned) {
      ok = false;
    } else {
      input.parts.fetched->fetch_add(static_cast<std::int64_t>(m));
    }
  }
  co_return ok;
}

}  // namespace kivnativeclient_core::read_stream
