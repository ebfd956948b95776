/*
 * Keeps metric calls in memory so that tests can query them afterwards. The three metric
 * coroutines funnel into add(), which copies the borrowed texts into an owned record and appends
 * it to records_. The query methods read that vector under the same mutex and return copies, so a
 * result stays valid while other threads go on recording or call clear().
 */
#include "kivnativeclient_core/testing/recording_metrics_sink.h"

#include <fmt/format.h>

namespace kivnativeclient_core::test_support {

// Returns a copy of the first match when a key occurs twice; a label with an empty value is still
// found, unlike a missing one.
std::optional<std::string> RecordedMetric::label(std::string_view key) const {
  for (const auto& [k, v] : labels) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The body runs when the awaitable is awaited, not when counter() is called, so the name and
// labels must stay alive until then, and a call that is never awaited records nothing.
boost::asio::awaitable<void> RecordingMetricsSink::counter(std::string_view name,
                                                           std::int64_t value,
                                                           MetricLabels labels) {
  add(MetricKind::Counter, name, value, {}, labels);
  co_return;
}

boost::asio::awaitable<void> RecordingMetricsSink::histogram(std::string_view name,
                                                             std::int64_t value,
                                                             MetricLabels labels) {
  add(MetricKind::Histogram, name, value, {}, labels);
  co_return;
}

boost::asio::awaitable<void> RecordingMetricsSink::gauge(std::string_view name,
                                                         std::string_view value,
                                                         MetricLabels labels) {
  add(MetricKind::Gauge, name, 0, value, labels);
  co_return;
}

void RecordingMetricsSink::add(MetricKind kind, std::string_view name, std::int64_t value,
                               std::string_view text, MetricLabels labels) {
  // Built before the lock is taken, so the string copies do not hold up other threads.
  RecordedMetric record{
      .kind = kind, .name = std::string(name), .value = value, .text = std::string(text)};
  for (const auto& [k, v] : labels) record.labels.emplace_back(k, v);
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<RecordedMetric> RecordingMetricsSink::records() const {
  std::lock_guard lock(mutex_);
  // The copy is complete before the lock is released.
  return records_;
}

std::vector<RecordedMetric> RecordingMetricsSink::named(std::string_view name) const {
  std::vector<RecordedMetric> out;
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    // Matches on the name alone, so records of different kinds that share a name come back
    // together.
    if (r.name == name) out.push_back(r);
  }
  return out;
}

std::vector<std::string> RecordingMetricsSink::lines() const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    std::string labels;
    for (const auto& [k, v] : r.labels) {
      if (!labels.empty()) labels += ", ";
      labels += fmt::format("{}={}", k, v);
    }
    switch (r.kind) {
      case MetricKind::Counter:
        out.push_back(fmt::format("counter {} {} {{{}}}", r.name, r.value, labels));
        break;
      case MetricKind::Histogram:
        // The value is left out here, so a sequence of expected lines does not depend on what was
        // measured; use records() or named() to check it.
        out.push_back(fmt::format("histogram {} {{{}}}", r.name, labels));
        break;
      case MetricKind::Gauge:
        out.push_back(fmt::format("gauge {} {} {{{}}}", r.name, r.text, labels));
        break;
    }
  }
  return out;
}

std::int64_t RecordingMetricsSink::counter_total(std::string_view name) const {
  std::int64_t total = 0;
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    // The kind is tested too, since a histogram with the same name also fills value. Counters of 2
    // and 3 give 5, and an unknown name gives 0.
    if (r.kind == MetricKind::Counter && r.name == name) total += r.value;
  }
  return total;
}

void RecordingMetricsSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace kivnativeclient_core::test_support
