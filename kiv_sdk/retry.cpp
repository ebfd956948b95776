/*
 * Decides whether a failed operation is tried again and how long to wait first. should_retry
 * combines the attempt count, the operation's place in the name tables and either the server's
 * status or the cause of a client error. Its retry_after_secs is meant for retry_wait, which
 * weighs it against the exponential backoff. No state is kept between calls, so the caller counts
 * the attempts.
 */
#include "kiv_sdk/retry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace kiv_sdk::internal {
namespace {

constexpr std::array<std::string_view, 9> kNonIdempotent = {
    "CreateBucket",         "DeleteBucket", "CreateMultipartUpload",  "CompleteMultipartUpload",
    "AbortMultipartUpload", "AppendObject", "AppendObjectFromBuffer", "AppendObjectFromFile",
    "RenameObject"};
// Names match whole: "PutObject" is listed, but "PutObjectFromBuffer" is not and stays open to
// retries.
constexpr std::array<std::string_view, 3> kNeverRetried = {"AppendObject", "PutObject",
                                                           "UploadPart"};
constexpr std::array<std::string_view, 9> kUploads = {
    "AppendObject", "AppendObjectFromFile", "AppendObjectFromBuffer",
    "PutObject",    "PutObjectFromFile",    "PutObjectFromBuffer",
    "UploadPart",   "UploadPartFromFile",   "UploadPartFromBuffer"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Accepts one optional sign followed by digits only. "+7" gives 7 and "-5" gives -5, while "+-5",
// "-", an empty text and a number beyond 64 bits give nullopt.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  // from_chars takes a leading '-' but no '+'.
  std::string_view number = text.starts_with('+') ? text.substr(1) : text;
  const std::string_view digits =
      number.starts_with('-') && !text.starts_with('+') ? number.substr(1) : number;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// "Retry-After" wins over "retry-after"; a text that is not a number is 0.
std::int64_t retry_after_of(const orv_kiv_sdk::KivServerError& error) {
  auto found = error.header.find("Retry-After");
  // The lower-case name is looked up only when the first is absent, so an unreadable "Retry-After"
  // still hides a readable "retry-after".
  if (found == error.header.end()) found = error.header.find("retry-after");
  if (found == error.header.end()) return 0;
  return signed_decimal(found->second).value_or(0);
}

bool may_have_reached_server(const KivError& error) {
  const auto* cause = error.source();
  return cause && (cause->kind == orv_kiv_sdk::KivErrorCauseKind::HttpRequestError ||
                   cause->kind == orv_kiv_sdk::KivErrorCauseKind::IoError);
}

}  // namespace

bool is_non_idempotent(std::string_view operation) { return contains(kNonIdempotent, operation); }
bool is_never_retried(std::string_view operation) { return contains(kNeverRetried, operation); }
bool is_upload(std::string_view operation) { return contains(kUploads, operation); }

RetryDecision should_retry(const KivError& error, std::uint64_t attempt, std::uint64_t limit,
                           std::string_view operation) {
  if (attempt >= limit) return {};
  const bool never = is_never_retried(operation);
  // Applies where the server may already have acted on the request: a 408, or a transport failure.
  // Repeating is then limited to operations in neither table.
  const bool timeout_rule = !never && !is_non_idempotent(operation);
  if (const auto* server = error.server()) {
    const std::int64_t status = server->status_code;
    if (status == 408) return {timeout_rule, 0};
    if (status == 429 || status == 503) {
      if (never) return {};
      return {true, retry_after_of(*server)};
    }
    // Other statuses below 500 would fail the same way again. From 500 up, even non-idempotent
    // operations are retried, and only the never-retried ones stop.
    if (status < 500) return {};
    return {!never, 0};
  }
  // Without a server answer, only an HTTP request or I/O cause qualifies; an error with no cause
  // is final.
  return {may_have_reached_server(error) && timeout_rule, 0};
}

RetryDecision should_retry_unsent(std::uint64_t attempt, std::uint64_t limit) {
  return {attempt < limit, 0};
}

std::chrono::milliseconds retry_wait(std::uint64_t attempt, std::int64_t retry_after_secs,
                                     std::chrono::milliseconds cap) {
  constexpr std::int64_t kMaxBackoffMs = 10'000;
  // Attempt 6 gives 6,400 ms; attempt 7 would give 12,800, so the ceiling applies from there. The
  // test also keeps large attempt numbers from shifting past the width of the integer.
  const std::int64_t backoff =
      attempt >= 7 ? kMaxBackoffMs : std::min<std::int64_t>(100LL << attempt, kMaxBackoffMs);
  std::int64_t server_ms = 0;
  if (retry_after_secs > 0) {
    // Compared in seconds first, so that a wait near the longest cap cannot
    // overflow its milliseconds.
    server_ms = retry_after_secs > cap.count() / 1000 ? cap.count() : retry_after_secs * 1000;
  }
  return std::chrono::milliseconds(std::max(backoff, server_ms));
}

}  // namespace kiv_sdk::internal
