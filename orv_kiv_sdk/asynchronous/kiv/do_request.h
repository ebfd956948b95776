// The request loop every operation of PublicKivClient runs: translate the
// input afresh, send one attempt, read the answer, log the attempt, and repeat
// after a back-off while the retry decision allows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/internal/retry.h"
#include "orv_kiv_sdk/request_info.h"

namespace orv_kiv_sdk::asynchronous::kiv {

// "Op", "Op for bucket B" or "Op for bucket B and key K".
std::string action_text(const InputDescription& description);

// Sleeps the wait of internal::retry_wait; a server's wait is cut to the
// request time-out of the configuration.
boost::asio::awaitable<void> retry_backoff(const config::PublicKivConfig& config,
                                           std::int64_t attempt, std::int64_t retry_after);

void log_attempt_success(const std::string& action, std::int64_t status,
                         const std::string& request_id, std::uint64_t cost_ms, bool high_latency);
void log_attempt_failure(const std::string& action, const KivError& error, std::uint64_t cost_ms,
                         bool high_latency);

// The request information of an output record; outputs that keep it
// elsewhere overload this beside their type.
template <class Output>
const RequestInfo& request_info_of(const Output& output) {
  return output.request_info;
}

// `translate(config)` gives awaitable<KivResult<Request>> and is called once per
// attempt; `handle(request, response)` gives awaitable<KivResult<Output>>, and
// Output carries `request_info`. A describe error returns at once, unlogged.
template <class Output, class Request, class Translate, class Handle>
boost::asio::awaitable<KivResult<Output>> do_request(std::shared_ptr<PublicKivClient> client,
                                                     KivResult<InputDescription> described,
                                                     GenericOptions options, Translate translate,
                                                     Handle handle) {
  const std::shared_ptr<const config::PublicKivConfig> config = client->snapshot();
  if (!described) co_return std::unexpected(std::move(described.error()));
  const std::string action = action_text(*described);
  const std::string_view operation = described->operation;
  const std::int64_t limit = config->max_retry_count;
  for (std::int64_t attempt = 0;; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    AttemptContext context;
    context.options = options;
    KivResult<Output> outcome = std::unexpected(KivError::client_error("not attempted"));
    KivResult<Request> request = co_await translate(*config);
    if (!request) {
      outcome = std::unexpected(std::move(request.error()));
    } else {
      request->retry_count = attempt;
      auto response = co_await send_request(client, *request, context);
      if (!response) {
        outcome = std::unexpected(std::move(response.error()));
      } else {
        if (request->operation == "GetObjectToFile" && response->content_length)
          context.transferred_bytes = static_cast<std::int64_t>(*response->content_length);
        outcome = co_await handle(*request, std::move(*response));
      }
    }
    const auto cost =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    const bool high = orv_kiv_sdk::internal::is_high_latency(
        config->high_latency_threshold_kib, cost, context.transferred_bytes, operation);
    if (outcome) {
      const RequestInfo& info = request_info_of(*outcome);
      log_attempt_success(action, info.status_code, info.request_id, cost, high);
      co_return std::move(outcome);
    }
    log_attempt_failure(action, outcome.error(), cost, high);
    const auto decision = orv_kiv_sdk::internal::should_retry(outcome.error(), attempt, limit,
                                                              operation, config->retryable_409_ecs);
    if (!decision.retry) {
      if (!context.request_url.empty()) outcome.error().set_request_url(context.request_url);
      co_return std::move(outcome);
    }
    co_await retry_backoff(*config, attempt, decision.wait_seconds);
  }
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
