/*
 * Turns an answered request into an audit line and metrics. Both entry points first drop out if
 * the operation was cancelled, then write the audit line when there is request information, then
 * count the outcome; they differ in what follows, latency alone or traffic and transfer figures.
 * They are coroutines taking views, pointers and a sink reference, so whatever these refer to must
 * live until the awaited call completes.
 */
#include "kivnativeclient_core/metrics/record.h"

#include <boost/asio/this_coro.hpp>

#include <string>

#include "kivnativeclient_core/metrics/audit_target.h"
#include "kivnativeclient_core/metrics/names.h"
#include "platform/log/log.h"
#include "platform/text/debug.h"
#include "platform/time/clock.h"

namespace kivnativeclient_core::metrics {
namespace {

namespace asio = boost::asio;

// An operation abandoned by cancellation leaves no record: not when it was
// cancelled before its backend answered, and no further step once it is.
asio::awaitable<bool> abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  // Any kind of cancellation counts, partial and total as well as terminal.
  co_return state.cancelled() != asio::cancellation_type::none;
}

void write_audit_line(std::string_view action, std::string_view bucket,
                      std::optional<std::string_view> key, const UniRequestInfo& info) {
  const std::string_view target = audit_target();
  // Tested before the headers are formatted, so a disabled audit log costs no string building per
  // request.
  if (!platform::log::enabled(platform::log::Level::Debug, target)) return;
  const std::string headers = platform::text::debug_map(info.header);
  // An absent key and an empty one differ: the empty key is still logged as "with key".
  if (key) {
    platform::log::debug(target, "{} for bucket {} with key {}, request_id {}, headers {}", action,
                         bucket, *key, info.request_id, headers);
  } else {
    platform::log::debug(target, "{} for bucket {}, request_id {}, headers {}", action, bucket,
                         info.request_id, headers);
  }
}

// A null error means success. A server error, such as status 404, is counted with "404" and its
// `ec`; other errors have no status and carry their kind instead.
boost::asio::awaitable<void> record_outcome(MetricsSink& sink, std::string_view action,
                                            std::string_view bucket, RequestOutcome outcome) {
  if (outcome.error == nullptr) {
    const MetricLabel labels[] = {{"action", action}, {"bucket", bucket}};
    co_await sink.counter(names::kReqSucceed, 1, labels);
  } else if (const auto* server = outcome.error->server()) {
    // A named local, so that the text outlives the await even if the label only refers to it.
    const std::string status = std::to_string(server->status_code);
    const MetricLabel labels[] = {{"action", action},
                                  {"bucket", bucket},
                                  {"status_code", status},
                                  {"ec", server->ec},
                                  {"error_type", "server"}};
    co_await sink.counter(names::kReqFailed, 1, labels);
  } else {
    const MetricLabel labels[] = {{"action", action},
                                  {"bucket", bucket},
                                  {"error_type", "client"},
                                  {"client_error_kind", outcome.error->client_error_kind()}};
    co_await sink.counter(names::kReqFailed, 1, labels);
  }
}

}  // namespace

boost::asio::awaitable<void> record_request(MetricsSink& sink, std::string_view action,
                                            std::string_view bucket, std::int64_t start,
                                            std::optional<std::string_view> key,
                                            RequestOutcome outcome) {
  if (co_await abandoned()) co_return;
  if (outcome.request_info != nullptr) write_audit_line(action, bucket, key, *outcome.request_info);
  co_await record_outcome(sink, action, bucket, outcome);
  // The counter may have suspended, so cancellation can have come in meanwhile; the outcome then
  // stays counted without a latency.
  if (co_await abandoned()) co_return;
  const MetricLabel labels[] = {{"action", action}, {"bucket", bucket}};
  // `start` must come from the same wall clock in milliseconds: a start of 1000 read at 1250 gives
  // 250.
  const std::int64_t latency = platform::time::now_unix_ms() - start;
  co_await sink.histogram(names::kReqLatency, latency, labels);
}

boost::asio::awaitable<void> record_request_with_traffic(MetricsSink& sink, std::string_view action,
                                                         std::string_view bucket,
                                                         std::int64_t start, std::int64_t size,
                                                         common::Direction direction,
                                                         std::optional<std::string_view> key,
                                                         RequestOutcome outcome) {
  if (co_await abandoned()) co_return;
  if (outcome.request_info != nullptr) write_audit_line(action, bucket, key, *outcome.request_info);
  co_await record_outcome(sink, action, bucket, outcome);
  // Failures and empty uploads count as outcomes but add no traffic.
  if (outcome.error == nullptr && size > 0) {
    if (co_await abandoned()) co_return;
    const MetricLabel labels[] = {{"action", action}, {"bucket", bucket}};
    co_await sink.counter(names::kReqTraffic, size, labels);
  }
  // Reached by failures and empty uploads too, not just by those that recorded traffic.
  co_await common::record_transfer(sink, action, bucket, start, size, direction, false);
}

}  // namespace kivnativeclient_core::metrics
