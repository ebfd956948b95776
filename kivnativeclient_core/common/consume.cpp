/*
 * Reads a body to its end and throws the bytes away, provided the announced rest is small enough.
 * The coroutine owns the body, so it is destroyed on each way out, whether read or not.
 */
#include "kivnativeclient_core/common/consume.h"

#include "platform/log/log.h"

namespace kivnativeclient_core::common {

boost::asio::awaitable<void> consume_to_eof(std::optional<std::uint64_t> limit,
                                            std::unique_ptr<platform::bytes::ByteStream> body,
                                            std::uint64_t consumed, std::uint64_t total) {
  constexpr std::uint64_t kDefaultLimit = 1024 * 1024;
  const std::uint64_t max_drain = limit.value_or(kDefaultLimit);
  // Wrapping on purpose: a count past the expected total is too far to drain.
  if (!body || total - consumed > max_drain) co_return;
  std::uint64_t drained = 0;
  for (;;) {
    auto chunk = co_await body->next();
    if (!chunk) {
      platform::log::debug("kivnativeclient_core::common", "try to consume to eof failed, {}",
                           chunk.error());
      break;
    }
    if (!*chunk) break;
    drained += (*chunk)->size();
    // Checked after the chunk is counted, so the drain can pass the limit by part of one chunk:
    // with limit 100, chunks of 60 and 60 stop it at 120.
    if (drained >= max_drain) break;
  }
}

}  // namespace kivnativeclient_core::common
