// Test double: a MetricsSink that keeps every record, in order, for tests that
// check counters, histograms and gauges.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivnativeclient_core/metrics/sink.h"

namespace kivnativeclient_core::test_support {

enum class MetricKind { Counter, Histogram, Gauge };

struct RecordedMetric {
  MetricKind kind = MetricKind::Counter;
  std::string name;
  // Counters and histograms.
  std::int64_t value = 0;
  // Gauges.
  std::string text;
  std::vector<std::pair<std::string, std::string>> labels;

  // The value of one label, if the record has it.
  std::optional<std::string> label(std::string_view key) const;
  bool operator==(const RecordedMetric&) const = default;
};

// Thread-safe.
class RecordingMetricsSink final : public MetricsSink {
 public:
  boost::asio::awaitable<void> counter(std::string_view name, std::int64_t value,
                                       MetricLabels labels) override;
  boost::asio::awaitable<void> histogram(std::string_view name, std::int64_t value,
                                         MetricLabels labels) override;
  boost::asio::awaitable<void> gauge(std::string_view name, std::string_view value,
                                     MetricLabels labels) override;

  std::vector<RecordedMetric> records() const;
  // Records with this name, in order.
  std::vector<RecordedMetric> named(std::string_view name) const;
  // "counter uniclient.req.succeed 1 {action=head_object, bucket=b}" per record,
  // which keeps expectations on whole sequences short.
  std::vector<std::string> lines() const;
  // Sum of the counter's values over all label sets.
  std::int64_t counter_total(std::string_view name) const;
  void clear();

 private:
  void add(MetricKind kind, std::string_view name, std::int64_t value, std::string_view text,
           MetricLabels labels);

  mutable std::mutex mutex_;
  std::vector<RecordedMetric> records_;
};

}  // namespace kivnativeclient_core::test_support
