// The conversions every file-space adapter method shares: refusals, request
// information, SDK errors, the rate limiter of this backend's kind, times in
// milliseconds, CRC-32C headers and the range checks of numbers the service
// takes as 32-bit values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivnativeclient_core/options.h"
#include "kivnativeclient_core/uni_client.h"
#include "orv_pel_sdk/error.h"
#include "orv_pel_sdk/records/request_info.h"

namespace kivnativeclient_core::uni_client_pel {

inline constexpr std::string_view kLogTarget = "kivnativeclient_core::uni_client_pel";
inline constexpr std::string_view kCrc32cHeader = "x-pel-file-hash-crc32c";

// "<operation>::<options> is not supported for pel client".
KivError unsupported_option(std::string_view operation, std::string_view options);
// "<operation> not supported for pel client".
KivError unsupported_operation(std::string_view operation);

UniRequestInfo request_info_of(orv_pel_sdk::RequestInfo info);
KivError error_of(orv_pel_sdk::PelSdkError error);

// The file-space limiter, or none for a limiter of another backend's kind.
std::shared_ptr<orv_pel_sdk::rate_limiter::RateLimiter> pel_rate_limiter(
    OptionalRateLimiter limiter);

// Milliseconds since the Unix epoch; none outside the calendar's range.
std::optional<UtcTime> time_of_millis(std::int64_t millis);

// The CRC-32C header of an answer.
KivResult<std::optional<std::uint32_t>> crc32c_of(const orv_pel_sdk::RequestInfo& info);
// For the answer of a write the service carried out: a malformed header is
// logged at WARN and read as absent, so that stored data is not reported lost.
std::optional<std::uint32_t> written_crc32c(const orv_pel_sdk::RequestInfo& info,
                                            std::string_view operation);

// A value the service reads as a signed 32-bit number; refused outside that
// range instead of being cut to its low bits.
KivResult<std::int32_t> int32_argument(std::int64_t value, std::string_view operation,
                                       std::string_view name);

// Whether a storage class is given and is not exactly "STANDARD".
bool refuses_storage_class(const std::optional<std::string>& storage_class);
// Whether object metadata carries a header field the service cannot store.
bool has_header_fields(const ObjectMeta& meta);

// The content type of a put or multipart creation: the write options' one
// when non-empty, else the metadata's (present even when empty); without
// metadata the write options' one exactly as given.
std::optional<std::string> content_type_of(const std::optional<std::string>& option,
                                           const std::optional<ObjectMeta>& meta);

}  // namespace kivnativeclient_core::uni_client_pel
