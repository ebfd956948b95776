// Turning fetched bytes into chunks: a read-ahead fetcher may fill at most half
// of the buffer quota and waits for room; the fetcher the reader waits on never
// waits, and keeps a chunk unreserved when even the full quota is taken.
#include "kivnativeclient_core/read_stream/fetch_task.h"

#include "platform/log/log.h"

namespace kivnativeclient_core::read_stream {

namespace {

// None when the wait for quota was abandoned (channel closed or stream shut down).
boost::asio::awaitable<std::optional<Chunk>> make_chunk(std::int64_t start, Bytes data,
                                                        FetchTaskInput& input) {
  const auto& quota = input.resources.buffer_pool ? input.resources.buffer_pool->quota() : nullptr;
  if (!quota) co_return Chunk(input.info->key(), start, std::move(data), nullptr);
  const auto n = static_cast<std::uint64_t>(data.size());
  const auto& active = input.parts.active;
  if (active->load()) {
    if (quota->try_acquire(n, active))
      co_return Chunk(input.info->key(), start, std::move(data), quota);
    platform::log::warn(kTarget, "[read_stream] try reserve quota failed, skill this time");
    co_return Chunk(input.info->key(), start, std::move(data), nullptr);
  }
  const auto budget = input.parts.budget;
  const auto shut_down = input.shut_down;
  QuotaCancel cancel{.notifiers = {input.cancel, input.parts.notify},
                     .abort_check = [budget, shut_down] {
                       return budget->channel.is_closed() || shut_down->load();
                     }};
  switch (co_await quota->acquire_with_flag(n, active, std::move(cancel))) {
    case AcquireOutcome::Acquired:
      co_return Chunk(input.info->key(), start, std::move(data), quota);
    case AcquireOutcome::Bypassed:
      co_return Chunk(input.info->key(), start, std::move(data), nullptr);
    case AcquireOutcome::Aborted:
    case AcquireOutcome::TooLarge:
      break;
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<bool> deliver_chunks(Bytes buffer, FetchTaskInput& input,
                                            std::int64_t& offset) {
  const std::int64_t limit = std::max<std::int64_t>(input.request_size, 1);
  bool ok = true;
  while (!buffer.empty()) {
    if (input.parts.budget->channel.is_closed()) co_return false;
    const auto m = static_cast<std::size_t>(
        std::min<std::int64_t>(limit, static_cast<std::int64_t>(buffer.size())));
    Bytes piece = buffer.slice(0, m);
    buffer = buffer.slice_from(m);
    auto chunk = co_await make_chunk(offset, std::move(piece), input);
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
