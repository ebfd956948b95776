// The conversions every internal-backend method shares: request information,
// refusals, the rate limiter of this backend's kind, the strict CRC-64 and
// date headers, the storage-class and encryption refusals and the canned ACL.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv_sdk/object.h"
#include "kiv_sdk/rate_limiter.h"
#include "kiv_sdk/records/request_info.h"
#include "kivnativeclient_core/options.h"
#include "kivnativeclient_core/uni_client.h"

namespace kivnativeclient_core::uni_client_dravik_kiv {

inline constexpr std::string_view kCrc64Header = "x-kiv-hash-crc64ecma";
inline constexpr std::string_view kCrc32cHeader = "x-kiv-hash-crc32c";

UniRequestInfo request_info_of(const kiv_sdk::RequestInfo& info);

// "<operation>::<field> is not supported for dravik_kiv client".
KivError unsupported_option(std::string_view operation, std::string_view field);
// "<operation> not supported for dravik_kiv client".
KivError unsupported_operation(std::string_view operation);

// The internal SDK's limiter, or none for a limiter of another backend's kind.
std::shared_ptr<kiv_sdk::RateLimiter> dravik_rate_limiter(OptionalRateLimiter limiter);

// "x-kiv-hash-crc64ecma" of a single-object answer: absent or empty is 0; else
// an optional "+" and decimal digits up to 2^64 - 1, anything else an error.
KivResult<std::uint64_t> crc64_of(const HeaderMap& headers);
// "x-kiv-hash-crc32c": absent gives none; conflicting or malformed fail.
KivResult<std::optional<std::uint32_t>> crc32c_of(const HeaderMap& headers);
// An RFC 2822 header date; empty gives none.
KivResult<std::optional<UtcTime>> header_date(const HeaderMap& headers, std::string_view name);
// An RFC 2822 text of a listing entry; absent or empty gives none.
KivResult<std::optional<UtcTime>> listed_date(const std::optional<std::string>& text);

// A storage class other than exactly "STANDARD", then any encryption choice.
KivResult<void> check_write_options(std::string_view operation, const WriteOptions& options);

// "x-kiv-acl" for one of the seven canned ACLs (trimmed); nothing for an
// absent or blank one; any other text is refused.
KivResult<void> apply_canned_acl(std::map<std::string, std::string>& headers,
                                 const std::optional<std::string>& canned_acl);

// The write options and metadata of a new object (puts and multipart
// creation): the options' content type wins unless absent or empty.
void apply_write_fields(kiv_sdk::ObjectWriteFields& fields, WriteOptions options,
                        std::optional<ObjectMeta> meta);

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
