/*
 * Decides whether a failed attempt is repeated, how long to wait first, and whether a transfer was
 * slow enough to report. should_retry sorts the error by its client cause or server status, then
 * weighs it against the kind of operation using the shared name tables. Its wait_seconds is the
 * server's request only; retry_wait combines that with the back-off. No state is kept between
 * calls, so the caller counts the attempts.
 */
#include "orv_kiv_sdk/internal/retry.h"

#include <algorithm>
#include <array>
#include <limits>

#include "orv_kiv_sdk/object/tables.h"

namespace orv_kiv_sdk::internal {

namespace {

// Strips one body-form suffix, so "AppendObjectFromBuffer" becomes "AppendObject". A name that is
// nothing but the suffix is kept whole.
std::string_view base_operation(std::string_view operation) {
  for (std::string_view suffix : {std::string_view("FromBuffer"), std::string_view("FromFile")}) {
    if (operation.size() > suffix.size() && operation.ends_with(suffix))
      return operation.substr(0, operation.size() - suffix.size());
  }
  return operation;
}

// The pointer refers into `header` and is valid only while that map lives unchanged.
const std::string* find_header(const HeaderMap& header, std::string_view name) {
  auto found = header.find(std::string(name));
  return found == header.end() ? nullptr : &found->second;
}

}  // namespace

bool is_non_idempotent(std::string_view operation) {
  if (object::NON_IDEMPOTENT_OPERATIONS.contains(operation)) return true;
  // Only the append and modify forms carry a body-form suffix that matters
  // here; "PutObjectFromFile" and friends stay retryable.
  const std::string_view base = base_operation(operation);
  return (base == "AppendObject" || base == "ModifyObject") &&
         object::NON_IDEMPOTENT_OPERATIONS.contains(base);
}

bool is_stream_body(std::string_view operation) {
  return object::STREAM_BODY_OPERATIONS.contains(operation);
}

std::int64_t parse_retry_after(std::string_view text) {
  return parse_signed_decimal(text).value_or(0);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated negatively so that the most negative value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before it happens. With value -922337203685477580, digit 8 gives a bound
    // of the same number and passes, reaching the minimum; digit 9 gives -922337203685477579 and
    // is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so negating it would overflow.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

RetryDecision should_retry(const KivError& error, std::int64_t attempt, std::int64_t limit,
                           std::string_view operation,
                           const std::unordered_set<std::string>& retryable_409_ecs) {
  // Attempts count from 0: a limit of 3 allows retries after attempts 0, 1 and 2.
  if (attempt >= limit) return {};
  const bool stream = is_stream_body(operation);
  // Used where the request may already have taken effect on the server, so it excludes operations
  // that must not run twice. The other rules exclude only stream bodies.
  const auto network_rule = [&] {
    return RetryDecision{!is_non_idempotent(operation) && !stream, 0};
  };
  if (const KivClientError* client = error.client()) {
    // A client error without a cause, such as a failed argument check, would fail again unchanged.
    if (!client->cause) return {};
    const auto kind = client->cause->kind;
    if (kind == KivErrorCauseKind::HttpRequestError || kind == KivErrorCauseKind::IoError)
      return network_rule();
    return {};
  }
  const KivServerError& server = *error.server();
  switch (server.status_code) {
    case 408:
      return network_rule();
    case 409:
      return {!retryable_409_ecs.empty() && retryable_409_ecs.contains(server.ec) && !stream, 0};
    case 429:
    case 503: {
      if (stream) return {};
      const std::string* value = find_header(server.header, "Retry-After");
      // Only these two spellings are looked up.
      if (value == nullptr) value = find_header(server.header, "retry-after");
      // An unreadable header still allows the retry, with 0 leaving the wait to the back-off.
      return {true, value == nullptr ? 0 : parse_retry_after(*value)};
    }
    default:
      return {server.status_code >= 500 && !stream, 0};
  }
}

std::chrono::milliseconds retry_wait(std::int64_t attempt, std::int64_t server_wait_seconds,
                                     std::chrono::milliseconds cap) {
  static constexpr std::array<std::int64_t, 7> kDelays = {100, 200, 400, 800, 1600, 3200, 6400};
  std::int64_t delay = attempt >= 0 && attempt < static_cast<std::int64_t>(kDelays.size())
                           ? kDelays[static_cast<std::size_t>(attempt)]
                           : 10'000;
  // Compares whole seconds: a 1600 ms delay counts as 1, so a server wait of 1 s does not replace
  // it.
  if (server_wait_seconds > delay / 1000) {
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
    // Clamped first so that the conversion to milliseconds cannot overflow.
    std::int64_t server_ms = std::min(server_wait_seconds, kMaxSeconds) * 1000;
    if (cap.count() > 0) server_ms = std::min<std::int64_t>(server_ms, cap.count());
    // The cap limits only the server's wait, never the back-off: at 6400 ms, a 10 s request cut to
    // 5000 still waits 6400.
    delay = std::max(delay, server_ms);
  }
  return std::chrono::milliseconds(delay);
}

bool is_high_latency(std::int64_t threshold_kib, std::uint64_t cost_ms,
                     std::int64_t transferred_bytes, std::string_view operation) {
  if (threshold_kib <= 0 || cost_ms < 501 || transferred_bytes <= 0) return false;
  // A partial KiB is dropped, and reaching the threshold exactly is not slow: 102400 bytes is 100
  // KiB, not below 100.
  if (transferred_bytes / 1024 >= threshold_kib) return false;
  return operation == "GetObjectToFile" || object::UPLOAD_OPERATIONS.contains(operation);
}

}  // namespace orv_kiv_sdk::internal
