/*
 * Converts values between the core client's types and the SDK's, and builds the client errors for
 * what this backend does not take. The functions keep no state and send nothing, so an adapter
 * method runs the checks before its request and the conversions on the answer. Failures come back
 * as KivError values or as none, not as exceptions raised here. Several functions consume their
 * by-value argument, so a caller reads what it still needs, such as a checksum header, before it
 * hands the request information over.
 */
#include "kivnativeclient_core/uni_client_pel/convert.h"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <variant>

#include "kivnativeclient_core/common/crc.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::uni_client_pel {

KivError unsupported_option(std::string_view operation, std::string_view options) {
  return KivError::client_error_from_string(
      fmt::format("{}::{} is not supported for pel client", operation, options));
}

KivError unsupported_operation(std::string_view operation) {
  return KivError::client_error_from_string(
      fmt::format("{} not supported for pel client", operation));
}

UniRequestInfo request_info_of(orv_pel_sdk::RequestInfo info) {
  return UniRequestInfo{.request_id = std::move(info.request_id),
                        .header = std::move(info.headers),
                        .status_code = info.status_code};
}

KivError error_of(orv_pel_sdk::PelSdkError error) {
  return orv_pel_sdk::from_pel_error(std::move(error));
}

std::shared_ptr<orv_pel_sdk::rate_limiter::RateLimiter> pel_rate_limiter(
    OptionalRateLimiter limiter) {
  if (!limiter) return nullptr;
  // The limiter is a variant over backend kinds. get_if gives null for another kind, and the
  // request then goes on without a limiter instead of failing.
  if (auto* pel =
          std::get_if<std::shared_ptr<orv_pel_sdk::rate_limiter::RateLimiter>>(&limiter->limiter))
    return std::move(*pel);
  return nullptr;
}

std::optional<UtcTime> time_of_millis(std::int64_t millis) {
  std::int64_t nanos = 0;
  // A plain product would be undefined on overflow. 9223372036854 ms still fits in signed 64-bit
  // nanoseconds; 9223372036855 ms does not and gives none.
  if (__builtin_mul_overflow(millis, std::int64_t{1'000'000}, &nanos)) return std::nullopt;
  return platform::time::from_unix_nanos(nanos);
}

KivResult<std::optional<std::uint32_t>> crc32c_of(const orv_pel_sdk::RequestInfo& info) {
  return common::get_crc32c_header(info.headers, kCrc32cHeader);
}

std::optional<std::uint32_t> written_crc32c(const orv_pel_sdk::RequestInfo& info,
                                            std::string_view operation) {
  auto crc32c = crc32c_of(info);
  if (crc32c) return *crc32c;
  platform::log::warn(kLogTarget,
                      "{} was carried out but its CRC32C header is unreadable, read as absent: {}",
                      operation, crc32c.error().format_message());
  return std::nullopt;
}

KivResult<std::int32_t> int32_argument(std::int64_t value, std::string_view operation,
                                       std::string_view name) {
  // Both ends are allowed: 2147483647 passes and 2147483648 is refused. Zero and negative numbers
  // pass too, so a caller that needs a positive one must check that itself.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("{}::{} {} is out of range for pel client", operation, name, value)));
  return static_cast<std::int32_t>(value);
}

bool refuses_storage_class(const std::optional<std::string>& storage_class) {
  return storage_class && *storage_class != "STANDARD";
}

bool has_header_fields(const ObjectMeta& meta) {
  return !meta.cache_control.empty() || !meta.content_disposition.empty() ||
         !meta.content_encoding.empty() || !meta.content_language.empty() ||
         meta.expires.has_value();
}

std::optional<std::string> content_type_of(const std::optional<std::string>& option,
                                           const std::optional<ObjectMeta>& meta) {
  if (!meta) return option;
  // An empty option falls through to the metadata: "" with "image/png" gives "image/png". No
  // option with empty metadata gives an empty string, not none.
  if (option && !option->empty()) return option;
  return meta->content_type;
}

}  // namespace kivnativeclient_core::uni_client_pel
