// Flush, close and the write-back close of a stream. A flush that gave way for
// want of write quota is tried again after the context's back-off, a bounded
// number of times: a quota that never frees ends in "write quota exhausted".
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream_context/context.h"
#include "platform/time/clock.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

using Context = random_write_stream_context::RandomWriteStreamContext;

// The close result of a Closed or Detached stream; none while it is open.
KivResult<std::optional<EtagSize>> check_status(const WriteContext& wc) {
  // One snapshot serves the whole function, so the kind and the result read below belong to the
  // same status even if the stream changes meanwhile.
  const auto current = wc.status_snapshot();
  switch (kind_of(*current)) {
    case StatusKind::Closed: {
      const auto& result = std::get<StatusClosed>(*current).result;
      return EtagSize{result.etag, result.size};
    }
    case StatusKind::Detached: {
      const auto& result = std::get<StatusDetached>(*current).result;
      return EtagSize{result.etag, result.size};
    }
    case StatusKind::Failed:
    case StatusKind::Invalid:
      return fail("invalid write stream status");
    default:
      // PendingDelete ends up here too and looks open, which is why callers that must not close
      // such a stream test is_pending_delete themselves.
      return std::optional<EtagSize>{};
  }
}

bool is_pending_delete(const WriteContext& wc) {
  return kind_of(*wc.status_snapshot()) == StatusKind::PendingDelete;
}

// Sleeps the back-off before another try, or fails once the bound is reached.
boost::asio::awaitable<KivResult<void>> back_off(const WriteContext& wc, std::uint64_t& retries) {
  // The bound is tested before the sleep, so a bound of 0 fails at the first yield without
  // waiting. The count lives in the caller's loop, so it covers one flush or close call.
  if (retries >= wc.max_quota_retries) co_return fail("write quota exhausted");
  co_await Context::backoff_sleep(wc, retries);
  co_return KivResult<void>{};
}

// The front flush, the attribute sync and Closed; the caller holds the operation lock.
boost::asio::awaitable<PartResult<EtagSize>> flush_and_sync_attr(StreamRef stream) {
  const auto wc = stream->write_context;
  auto flushed = co_await front_flush(stream);
  if (!flushed) co_return flushed;
  // Cleared before the attribute sync: if that sync fails, a later front_flush can answer from a
  // recorded remote object instead of uploading the data again.
  wc->modified.store(false);
  if (auto synced = co_await Context::set_object_meta(wc); !synced)
    co_return std::unexpected(std::move(synced.error()));
  const auto current = wc->status_snapshot();
  // Only an Opened stream is turned into Closed; one that has left that status during the flush
  // keeps what it has.
  bool settled = kind_of(*current) != StatusKind::Opened;
  if (!settled) {
    const auto now = Timestamp::now();
    // The replacement is tied to the snapshot read above. If it does not take place, settled stays
    // false and the write-back mark remains.
    settled =
        replace_status(*wc, current, StatusClosed{CloseResult{flushed->etag, flushed->size, now}});
  }
  // The status is read afresh, because a stream that has become Failed or Invalid must keep its
  // mark.
  const auto after = kind_of(*wc->status_snapshot());
  if (settled && after != StatusKind::Failed && after != StatusKind::Invalid)
    clear_writeback_mark(*wc);
  co_return flushed;
}

// The stream under its operation lock for a flush, or its close result when
// it is closed already (then without the lock).
struct FlushTurn {
  std::optional<OperationGuard> operation;
  std::optional<EtagSize> closed;
};

// Looks at the status twice. The first look spares a closed stream the wait for the lock; the
// second is needed because another holder may have closed or failed the stream during that wait.
boost::asio::awaitable<KivResult<FlushTurn>> take_flush_turn(
    const std::shared_ptr<WriteContext>& wc) {
  auto known = check_status(*wc);
  if (!known) co_return std::unexpected(std::move(known.error()));
  if (*known) {
    clear_writeback_mark(*wc);
    co_return FlushTurn{std::nullopt, std::move(*known)};
  }
  auto operation = co_await lock_operation(wc);
  if (!operation) co_return fail("write stream operation lock is gone");
  if (is_pending_delete(*wc)) co_return fail("pending delete status cannot be closed");
  known = check_status(*wc);
  if (!known) co_return std::unexpected(std::move(known.error()));
  if (*known) {
    clear_writeback_mark(*wc);
    co_return FlushTurn{std::nullopt, std::move(*known)};
  }
  co_return FlushTurn{std::move(operation), std::nullopt};
}

}  // namespace

// Zero means no mark. The exchange succeeds only against the value just loaded, so a mark that
// changed in between is left alone.
void clear_writeback_mark(WriteContext& wc) {
  auto mark = wc.writeback_close_mark.load();
  if (mark != 0) wc.writeback_close_mark.compare_exchange_strong(mark, 0);
}

// Brings the service up to date but leaves the stream open, unlike close. Each round takes a new
// turn, since the stream may have been closed while the lock was free.
boost::asio::awaitable<KivResult<EtagSize>> flush(StreamRef stream) {
  const auto wc = stream->write_context;
  std::uint64_t retries = 0;
  for (;;) {
    auto turn = co_await take_flush_turn(wc);
    if (!turn) co_return std::unexpected(std::move(turn.error()));
    if (turn->closed) co_return std::move(*turn->closed);
    auto& operation = turn->operation;
    auto flushed = co_await front_flush(stream);
    if (flushed) {
      wc->modified.store(false);
      if (auto synced = co_await Context::set_object_meta(wc); !synced)
        co_return std::unexpected(std::move(synced.error()));
      clear_writeback_mark(*wc);
      co_return std::move(*flushed);
    }
    if (!flushed.error().is_yield()) co_return std::unexpected(flushed.error().to_kiv_error());
    // The lock is given up before the sleep, so that other operations on the stream can run during
    // the back-off.
    operation.reset();
    if (auto waited = co_await back_off(*wc, retries); !waited)
      co_return std::unexpected(waited.error());
  }
}

// In write-back mode nothing is uploaded here: the close only leaves a mark, and
// background_writeback_close does the flush later. Otherwise it flushes, syncs and closes in the
// same retry loop as flush.
boost::asio::awaitable<KivResult<EtagSize>> close(StreamRef stream) {
  const auto wc = stream->write_context;
  if (is_pending_delete(*wc)) co_return fail("pending delete status cannot be closed");
  if (wc->writeback_close_mode) {
    auto known = check_status(*wc);
    if (!known) co_return std::unexpected(std::move(known.error()));
    if (*known) co_return std::move(**known);
    auto operation = co_await lock_operation(wc);
    if (!operation) co_return fail("write stream operation lock is gone");
    // Checked again under the lock, because the stream may have been closed while this call
    // waited.
    known = check_status(*wc);
    if (!known) co_return std::unexpected(std::move(known.error()));
    if (*known) co_return std::move(**known);
    std::uint64_t unset = 0;
    // At least 1, because 0 stands for no mark.
    const auto now =
        static_cast<std::uint64_t>(std::max<std::int64_t>(platform::time::now_unix_ms(), 1));
    // Exchanges only against 0, so a second close keeps the time of the first mark.
    wc->writeback_close_mark.compare_exchange_strong(unset, now);
    // The size is the local one; the data may not have reached the service yet.
    co_return EtagSize{"", static_cast<std::uint64_t>(wc->size.load())};
  }
  std::uint64_t retries = 0;
  for (;;) {
    auto turn = co_await take_flush_turn(wc);
    if (!turn) co_return std::unexpected(std::move(turn.error()));
    if (turn->closed) co_return std::move(*turn->closed);
    auto& operation = turn->operation;
    auto closed = co_await flush_and_sync_attr(stream);
    operation.reset();
    if (closed) co_return std::move(*closed);
    if (!closed.error().is_yield()) co_return std::unexpected(closed.error().to_kiv_error());
    if (auto waited = co_await back_off(*wc, retries); !waited)
      co_return std::unexpected(waited.error());
  }
}

// Returns true once the mark is gone after its work, and false if there was no mark or it is still
// set, as for a stream pending delete, which is passed over with its mark kept.
boost::asio::awaitable<KivResult<bool>> background_writeback_close(StreamRef stream) {
  const auto wc = stream->write_context;
  std::uint64_t retries = 0;
  for (;;) {
    if (wc->writeback_close_mark.load() == 0) co_return false;
    auto operation = co_await lock_operation(wc);
    if (!operation) co_return fail("write stream operation lock is gone");
    // A flush or another close may have cleared the mark while this one waited for the lock.
    if (wc->writeback_close_mark.load() == 0) co_return false;
    // Starts out as success; only the failing branches below overwrite it.
    PartResult<void> outcome;
    auto known = check_status(*wc);
    if (!known) {
      outcome = std::unexpected(PartError(std::move(known.error())));
    } else if (*known) {
      clear_writeback_mark(*wc);
    } else if (!is_pending_delete(*wc)) {
      auto closed = co_await flush_and_sync_attr(stream);
      if (!closed) outcome = std::unexpected(std::move(closed.error()));
    }
    if (outcome) co_return wc->writeback_close_mark.load() == 0;
    if (!outcome.error().is_yield()) {
      // Unlike close, a final error is also recorded on the stream, so later calls that check its
      // status fail as well.
      mark_failed_by(*wc, *outcome.error().error());
      co_return std::unexpected(*outcome.error().error());
    }
    operation.reset();
    if (auto waited = co_await back_off(*wc, retries); !waited) {
      mark_failed(*wc, error_text(waited.error()));
      co_return std::unexpected(waited.error());
    }
  }
}

}  // namespace kivnativeclient_core::random_write_stream
