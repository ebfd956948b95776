// Request recording: what every backend request of the core leaves behind once
// the backend has answered: an audit line for a success, the outcome counter
// and the latency, under the operation's action label.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivnativeclient_core/common/record_transfer.h"
#include "kivnativeclient_core/metrics/sink.h"
#include "kivnativeclient_core/uni_client.h"
#include "orv_kiv_sdk/error.h"

namespace kivnativeclient_core::metrics {

// Exactly one of the two: the request information of a success, or the error.
// Both are borrowed for the duration of the recording.
struct RequestOutcome {
  const UniRequestInfo* request_info = nullptr;
  const KivError* error = nullptr;

  static RequestOutcome success(const UniRequestInfo& info) { return {&info, nullptr}; }
  static RequestOutcome failure(const KivError& error) { return {nullptr, &error}; }
};

inline RequestOutcome outcome_of(const KivResult<UniRequestInfo>& result) {
  return result ? RequestOutcome::success(*result) : RequestOutcome::failure(result.error());
}
// Any result record that ends in `request_info`.
template <class T>
RequestOutcome outcome_of(const KivResult<T>& result) {
  return result ? RequestOutcome::success(result->request_info)
                : RequestOutcome::failure(result.error());
}

// The audit line of a success (DEBUG, audit target), the succeeded or failed
// counter, then "uniclient.req.latency". `start` is wall-clock ms since the
// epoch, read before the backend was called.
boost::asio::awaitable<void> record_request(MetricsSink& sink, std::string_view action,
                                            std::string_view bucket, std::int64_t start,
                                            std::optional<std::string_view> key,
                                            RequestOutcome outcome);

// For uploads: the audit line and outcome counter as above, the traffic of a
// success with size > 0, then the size-classed latency of common::record_transfer
// in place of "uniclient.req.latency".
boost::asio::awaitable<void> record_request_with_traffic(MetricsSink& sink, std::string_view action,
                                                         std::string_view bucket,
                                                         std::int64_t start, std::int64_t size,
                                                         common::Direction direction,
                                                         std::optional<std::string_view> key,
                                                         RequestOutcome outcome);

}  // namespace kivnativeclient_core::metrics
