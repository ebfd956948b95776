/*
 * Supplies the plain functions the request loop calls around its attempts: one builds the label
 * that names a request in the log, one sleeps between attempts, and two write the line for an
 * attempt's result. The loop builds the label once, logs after each attempt and sleeps only when a
 * retry follows. No state is kept between calls.
 */
#include "orv_kiv_sdk/asynchronous/kiv/do_request.h"

#include <fmt/format.h>

#include "orv_kiv_sdk/common/logging.h"
#include "platform/async/time.h"
#include "platform/log/log.h"

namespace orv_kiv_sdk::asynchronous::kiv {

namespace asio = boost::asio;
namespace log = platform::log;

std::string action_text(const InputDescription& description) {
  // The bucket is tested first, so a key without a bucket is left out of the label.
  if (description.bucket.empty()) return std::string(description.operation);
  if (description.key.empty())
    return fmt::format("{} for bucket {}", description.operation, description.bucket);
  return fmt::format("{} for bucket {} and key {}", description.operation, description.bucket,
                     description.key);
}

asio::awaitable<void> retry_backoff(const config::PublicKivConfig& config, std::int64_t attempt,
                                    std::int64_t retry_after) {
  // A negative time-out gives a cap of zero instead of a negative one.
  const auto cap = std::chrono::milliseconds(std::max<std::int64_t>(config.request_timeout_ms, 0));
  co_await platform::async::sleep(orv_kiv_sdk::internal::retry_wait(attempt, retry_after, cap));
}

void log_attempt_success(const std::string& action, std::int64_t status,
                         const std::string& request_id, std::uint64_t cost_ms, bool high_latency) {
  const std::string_view target = common::log_target();
  if (high_latency) {
    log::warn(target,
              "high latency request {} succeed, http status: {}, request id: {}, cost: {} ms",
              action, status, request_id, cost_ms);
  } else {
    log::info(target, "do {} succeed, http status: {}, request id: {}, cost: {} ms", action, status,
              request_id, cost_ms);
  }
}

void log_attempt_failure(const std::string& action, const KivError& error, std::uint64_t cost_ms,
                         bool high_latency) {
  const std::string_view target = common::log_target();
  if (const KivServerError* server = error.server()) {
    // High latency is tested before the status, so a slow 503 warns while a quick one stays at
    // info; a quick 404 warns.
    if (high_latency) {
      log::warn(target,
                "high latency request {} finished, http status: {}, request id: {}, ec: {}, "
                "cost: {} ms",
                action, server->status_code, server->request_id, server->ec, cost_ms);
    } else if (server->status_code >= 500) {
      log::info(target, "do {} finished, http status: {}, request id: {}, ec: {}, cost: {} ms",
                action, server->status_code, server->request_id, server->ec, cost_ms);
    } else {
      log::warn(target, "do {} finished, http status: {}, request id: {}, ec: {}, cost: {} ms",
                action, server->status_code, server->request_id, server->ec, cost_ms);
    }
    return;
  }
  // Without a server answer there is no status or request id to log; the error's text is left to
  // the caller, who sees it only if no retry follows.
  if (high_latency) {
    log::warn(target, "high latency request {} failed, cost: {} ms", action, cost_ms);
  } else {
    log::warn(target, "do {} failed, cost: {} ms", action, cost_ms);
  }
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
