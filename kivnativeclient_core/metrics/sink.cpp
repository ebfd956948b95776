/*
 * Each body is a bare co_return, which makes the function a coroutine that finishes without
 * suspending once awaited, so reporting to this sink adds no wait and the arguments are never
 * read.
 */
#include "kivnativeclient_core/metrics/sink.h"

namespace kivnativeclient_core {

boost::asio::awaitable<void> NoopMetricsSink::counter(std::string_view, std::int64_t,
                                                      MetricLabels) {
  co_return;
}

boost::asio::awaitable<void> NoopMetricsSink::histogram(std::string_view, std::int64_t,
                                                        MetricLabels) {
  co_return;
}

boost::asio::awaitable<void> NoopMetricsSink::gauge(std::string_view, std::string_view,
                                                    MetricLabels) {
  co_return;
}

}  // namespace kivnativeclient_core
