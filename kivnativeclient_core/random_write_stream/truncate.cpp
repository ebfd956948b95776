// Truncate of a stream: the new size is recorded, the parts beyond it are
// dropped and recycled, and the last part is cut so that its bytes past the
// new end read as zeros. Nothing is sent; the next flush uploads the result.
#include <fmt/format.h>

#include "kivnativeclient_core/random_write_stream/part_error.h"
#include "kivnativeclient_core/random_write_stream/part_flush.h"
#include "kivnativeclient_core/random_write_stream/part_recycle.h"
#include "kivnativeclient_core/random_write_stream/parts.h"
#include "kivnativeclient_core/random_write_stream/status.h"
#include "kivnativeclient_core/random_write_stream/stream_ops.h"
#include "kivnativeclient_core/random_write_stream/truncate_ranges.h"

namespace kivnativeclient_core::random_write_stream {
namespace {

// Multiplied by the part size this gives the exclusive upper limit for a size.
constexpr std::int64_t kMaxParts = 10000;

// Opened and PendingDelete pass; `reopen` turns Closed into Opened.
KivResult<void> check_truncatable(WriteContext& wc, bool reopen) {
  // Taken once, so that the replacement below applies to the very status that was checked. If
  // another status got in first, the check starts over on the new one.
  const auto current = wc.status_snapshot();
  switch (kind_of(*current)) {
    case StatusKind::Opened:
    case StatusKind::PendingDelete:
      return {};
    case StatusKind::Closed:
      if (reopen && !replace_status(wc, current, StatusOpened{}))
        return check_truncatable(wc, reopen);
      return {};
    case StatusKind::Detached:
      return fail("write stream detached from context, please reload from context");
    default:
      return fail("invalid write stream status");
  }
}

// Cuts one part to `length` bytes and marks it modified so that the next flush sends it. The state
// lock is held throughout; the data lock covers just the change of the ranges.
boost::asio::awaitable<KivResult<void>> do_truncate(PartRef part, std::int64_t length) {
  auto& wc = *part->write_context;
  if (auto attached = ensure_attached(wc); !attached) co_return attached;
  auto state = co_await part->state_lock.write();
  if (!state) co_return fail("PartWriteStream state lock is gone");
  if (!part->status) co_return std::unexpected(status_none(wc, "do_truncate"));
  auto& status = *part->status;
  // A part that failed earlier cannot be cut; its stored message fails the whole stream.
  if (const auto* failed = std::get_if<PartFailed>(&status.state)) {
    auto error = KivError::client_error(failed->message);
    mark_failed(wc, error_text(error));
    co_return std::unexpected(std::move(error));
  }
  Modification next{1, Timestamp::now()};
  // An untouched part starts at 1; otherwise the count goes on from the last change, so a repeated
  // cut gets a new number.
  if (status.kind() != PartKind::Initial) next.counter = modification_of(status).counter + 1;
  {
    auto data_guard = co_await status.data->lock.write();
    truncate_ranges(status.data->covered, status.data->zero_ranges, length, wc.part_size);
    // Released before the notification, so that woken waiters can take the lock at once.
    if (data_guard) data_guard->unlock();
    status.data->changed->notify_waiters();
  }
  status.state = PartModified{next};
  co_return KivResult<void>{};
}

}  // namespace

boost::asio::awaitable<KivResult<void>> truncate(StreamRef stream, std::int64_t new_size) {
  const auto wc = stream->write_context;
  // Refuses early without waiting for the lock. The check is repeated under the lock because the
  // status may have changed meanwhile, and only that second check reopens a closed stream.
  if (auto ok = check_truncatable(*wc, false); !ok) co_return ok;
  const std::int64_t size = std::max<std::int64_t>(new_size, 0);
  const std::int64_t max = wc->part_size * kMaxParts;
  if (size >= max) co_return fail(fmt::format("truncate beyond the max size {}", max));
  auto operation = co_await lock_operation(wc);
  if (!operation) co_return fail("write stream operation lock is gone");
  if (auto ok = check_truncatable(*wc, true); !ok) co_return ok;
  wc->modified.store(true);
  wc->last_activity.store(Timestamp::now().secs);
  // Must come before the parts are fetched, since the size decides which are valid and which
  // removed.
  wc->size.store(size);
  auto sets = get_or_create_part_streams(*stream, true, part_count(size, wc->part_size));
  co_await recycle_parts(wc, std::move(sets.removed), RecycleJob::Front);
  const std::int64_t cut = size % wc->part_size;
  // Size 16 with part size 8 ends on a boundary, so the last part stays whole. Size 20 cuts its
  // third part to 4 bytes. Size 0 also has a cut of 0 but goes on, turning its single part into
  // zeros.
  if (size >= 1 && cut == 0) co_return KivResult<void>{};
  co_return co_await do_truncate(sets.valid.back(), cut);
}

}  // namespace kivnativeclient_core::random_write_stream
