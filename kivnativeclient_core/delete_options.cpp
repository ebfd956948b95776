/*
 * Clamps the options of a folder delete and derives the codes a failed key is compared with. Both
 * entry points are pure: normalize works on its own copy, and retryable_codes_for_backend builds a
 * new set, translating code by code only for the DravikKiv backend.
 */
#include "kivnativeclient_core/delete_options.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace kivnativeclient_core::delete_options {

namespace {

constexpr std::int64_t kDefaultBatchSize = 100;
// Stopping one below the maximum leaves room to add one to the count without signed overflow.
constexpr std::int64_t kMaxRetryCount = std::numeric_limits<std::int64_t>::max() - 1;

std::string status_text_of(const std::string& code) {
  if (code == "InternalError") return "500";
  if (code == "ServiceUnavailable") return "503";
  static constexpr std::string_view kThrottled[] = {
      "TooManyRequests", "ExceedAccountQPSLimit", "ExceedAccountRateLimit", "ExceedBucketQPSLimit",
      "ExceedBucketRateLimit"};
  // The match is exact and case-sensitive, so a near miss falls through and is returned unchanged.
  if (std::ranges::find(kThrottled, code) != std::end(kThrottled)) return "429";
  return code;
}

}  // namespace

DeleteOptions normalize(DeleteOptions options) {
  options.delete_all_batch_size = options.delete_all_batch_size >= 1
                                      ? std::min(options.delete_all_batch_size, kMaxKeys)
                                      : kDefaultBatchSize;
  // Only the top is bounded: -5 stays -5.
  options.native_retry_count = std::min(options.native_retry_count, kMaxRetryCount);
  if (options.delete_list_max_keys < 1 || options.delete_list_max_keys > kMaxKeys) {
    options.delete_list_max_keys = kMaxKeys;
  }
  return options;
}

std::set<std::string> retryable_codes_for_backend(const DeleteOptions& options,
                                                  BackendType backend) {
  if (backend != BackendType::DravikKiv) return options.native_retryable_codes;
  std::set<std::string> translated;
  // Several throttling codes collapse into one "429" entry, so the result can be smaller than the
  // input.
  for (const auto& code : options.native_retryable_codes) translated.insert(status_text_of(code));
  return translated;
}

}  // namespace kivnativeclient_core::delete_options
