// The size-classed latency (and optionally the traffic) of one transfer: a
// request's upload or a stream's chunk of body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "kivnativeclient_core/metrics/sink.h"

namespace kivnativeclient_core::common {

enum class Direction : std::uint8_t { Read, Write };

// "uniclient.read.latency.8kb" ... "uniclient.write.latency.beyond_64mb" for a
// size (upper bounds inclusive; 0 falls in the first class).
std::string_view transfer_latency_metric(Direction direction, std::int64_t size);

// Nothing for a negative size. Otherwise "uniclient.req.traffic" when
// `count_traffic` and size > 0, then the latency (wall-clock ms since `start`,
// unclamped) in the histogram of the size class.
boost::asio::awaitable<void> record_transfer(MetricsSink& sink, std::string_view action,
                                             std::string_view bucket, std::int64_t start,
                                             std::int64_t size, Direction direction,
                                             bool count_traffic);

}  // namespace kivnativeclient_core::common
