// MetricsSink: where the library reports counters, histograms and gauges, and
// NoopMetricsSink, the sink every client holds, which discards them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace kivnativeclient_core {

// (key, value) pairs in the order the metric defines them. They are lent for
// the duration of a call; a sink that keeps them copies them.
using MetricLabel = std::pair<std::string_view, std::string_view>;
using MetricLabels = std::span<const MetricLabel>;

// Shared by a client and everything it builds; called from any worker thread,
// concurrently. Nothing is reported back: recording cannot fail.
class MetricsSink {
 public:
  virtual ~MetricsSink() = default;
  virtual boost::asio::awaitable<void> counter(std::string_view name, std::int64_t value,
                                               MetricLabels labels) = 0;
  virtual boost::asio::awaitable<void> histogram(std::string_view name, std::int64_t value,
                                                 MetricLabels labels) = 0;
  // `value` is the decimal digits of an integer.
  virtual boost::asio::awaitable<void> gauge(std::string_view name, std::string_view value,
                                             MetricLabels labels) = 0;
};

// Completes at once and keeps nothing.
class NoopMetricsSink final : public MetricsSink {
 public:
  boost::asio::awaitable<void> counter(std::string_view, std::int64_t, MetricLabels) override;
  boost::asio::awaitable<void> histogram(std::string_view, std::int64_t, MetricLabels) override;
  boost::asio::awaitable<void> gauge(std::string_view, std::string_view, MetricLabels) override;
};

}  // namespace kivnativeclient_core
