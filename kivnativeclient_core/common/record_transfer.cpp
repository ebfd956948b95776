/*
 * Turns the size and start time of one transfer into metrics: the size picks a latency name from a
 * table, and the coroutine sends the optional traffic counter before the histogram. Cancellation
 * is checked ahead of both records, so a cancelled operation can stop between them.
 */
#include "kivnativeclient_core/common/record_transfer.h"

#include <boost/asio/this_coro.hpp>

#include <array>

#include "kivnativeclient_core/metrics/names.h"

#include "platform/time/clock.h"

namespace kivnativeclient_core::common {
namespace {

struct SizeClass {
  std::int64_t upper;
  std::string_view read;
  std::string_view write;
};

// Rows must stay in ascending order of `upper`, because the lookup takes the first one that fits.
constexpr std::array<SizeClass, 7> kSizeClasses = {{
    {8192, "uniclient.read.latency.8kb", "uniclient.write.latency.8kb"},
    {65536, "uniclient.read.latency.64kb", "uniclient.write.latency.64kb"},
    {262144, "uniclient.read.latency.256kb", "uniclient.write.latency.256kb"},
    {1048576, "uniclient.read.latency.1mb", "uniclient.write.latency.1mb"},
    {4194304, "uniclient.read.latency.4mb", "uniclient.write.latency.4mb"},
    {16777216, "uniclient.read.latency.16mb", "uniclient.write.latency.16mb"},
    {67108864, "uniclient.read.latency.64mb", "uniclient.write.latency.64mb"},
}};

bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

// 8192 gives the 8kb name, 8193 the 64kb name, and 67108865 passes every row and gets beyond_64mb.
// The views point at string literals, so they stay valid after the call.
std::string_view transfer_latency_metric(Direction direction, std::int64_t size) {
  for (const auto& c : kSizeClasses) {
    if (size <= c.upper) return direction == Direction::Read ? c.read : c.write;
  }
  return direction == Direction::Read ? "uniclient.read.latency.beyond_64mb"
                                      : "uniclient.write.latency.beyond_64mb";
}

// The coroutine copies the views but not their text, so the caller must keep `action` and `bucket`
// alive until it finishes. `start` has to be in Unix milliseconds, like the clock it is subtracted
// from.
boost::asio::awaitable<void> record_transfer(MetricsSink& sink, std::string_view action,
                                             std::string_view bucket, std::int64_t start,
                                             std::int64_t size, Direction direction,
                                             bool count_traffic) {
  if (size < 0) co_return;
  // A cancelled operation makes no further record.
  if (cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return;
  const MetricLabel labels[] = {{"action", action}, {"bucket", bucket}};
  if (size > 0 && count_traffic) {
    co_await sink.counter(metrics::names::kReqTraffic, size, labels);
    // Fetched again, since cancellation may have arrived while the counter was awaited.
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return;
  }
  const std::int64_t latency = platform::time::now_unix_ms() - start;
  co_await sink.histogram(transfer_latency_metric(direction, size), latency, labels);
}

}  // namespace kivnativeclient_core::common
