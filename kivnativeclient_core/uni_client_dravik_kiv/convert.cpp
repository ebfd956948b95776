/*
 * Converts between the shared client's types and the SDK's, and refuses input this backend cannot
 * take. Failures come back as a KivError inside KivResult, while a missing or empty checksum or
 * date is an ordinary success with 0 or no value. Header and listing dates end in the same parser,
 * so a bad one gives the same error text from either. The write helpers change the caller's header
 * map or field struct in place; apply_write_fields refuses nothing, so check_write_options has to
 * be called for that.
 */
#include "kivnativeclient_core/uni_client_dravik_kiv/convert.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivnativeclient_core/common/crc.h"
#include "kivnativeclient_core/common/text.h"
#include "orv_kiv_sdk/constant.h"
#include "platform/text/trim.h"
#include "platform/time/rfc2822.h"

namespace kivnativeclient_core::uni_client_dravik_kiv {

namespace {

KivResult<std::optional<UtcTime>> parse_date(std::string_view text) {
  if (text.empty()) return std::optional<UtcTime>();
  auto parsed = platform::time::parse_rfc2822(text);
  if (!parsed)
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("parse date time error with input {}", text)));
  return std::optional<UtcTime>(*parsed);
}

}  // namespace

UniRequestInfo request_info_of(const kiv_sdk::RequestInfo& info) {
  return UniRequestInfo{
      .request_id = info.request_id, .header = info.header, .status_code = info.status_code};
}

KivError unsupported_option(std::string_view operation, std::string_view field) {
  return KivError::client_error_from_string(
      fmt::format("{}::{} is not supported for dravik_kiv client", operation, field));
}

KivError unsupported_operation(std::string_view operation) {
  return KivError::client_error_from_string(
      fmt::format("{} not supported for dravik_kiv client", operation));
}

std::shared_ptr<kiv_sdk::RateLimiter> dravik_rate_limiter(OptionalRateLimiter limiter) {
  // The kind is tested before std::get, which throws std::bad_variant_access when the variant
  // holds another type.
  if (!limiter || limiter->kind() != BackendType::DravikKiv) return nullptr;
  return std::get<std::shared_ptr<kiv_sdk::RateLimiter>>(std::move(limiter->limiter));
}

KivResult<std::uint64_t> crc64_of(const HeaderMap& headers) {
  const std::string text = common::header_value_or_empty(headers, kCrc64Header);
  if (text.empty()) return std::uint64_t{0};
  std::string_view digits = text;
  // std::from_chars accepts no leading plus, so one is removed by hand; "++1" still has a sign
  // left and fails the digit test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // std::from_chars alone would read "12a" as 12 and report success. Overflow is the opposite
  // case: 18446744073709551616 is all digits, and ec reports it.
  const bool all_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!all_digits || ec != std::errc() || end != digits.data() + digits.size())
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("parse {} with input {} failed", kCrc64Header, text)));
  return value;
}

KivResult<std::optional<std::uint32_t>> crc32c_of(const HeaderMap& headers) {
  return common::get_crc32c_header(headers, kCrc32cHeader);
}

KivResult<std::optional<UtcTime>> header_date(const HeaderMap& headers, std::string_view name) {
  return parse_date(common::header_value_or_empty(headers, name));
}

KivResult<std::optional<UtcTime>> listed_date(const std::optional<std::string>& text) {
  if (!text) return std::optional<UtcTime>();
  return parse_date(*text);
}

KivResult<void> check_write_options(std::string_view operation, const WriteOptions& options) {
  // Compared without trimming or case folding, so an empty string is refused too. When both
  // options are unusable, the error names storage_class.
  if (options.storage_class && *options.storage_class != "STANDARD")
    return std::unexpected(unsupported_option(operation, "storage_class"));
  if (options.sse) return std::unexpected(unsupported_option(operation, "sse"));
  return {};
}

KivResult<void> apply_canned_acl(std::map<std::string, std::string>& headers,
                                 const std::optional<std::string>& canned_acl) {
  if (!canned_acl) return {};
  const std::string_view text = platform::text::trim_whitespace(*canned_acl);
  if (text.empty()) return {};
  const auto accepted = orv_kiv_sdk::canned_acl_texts();
  if (std::find(accepted.begin(), accepted.end(), text) == accepted.end())
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("canned_acl must be one of: {}", fmt::join(accepted, ", "))));
  // Replaces an ACL already in the map; the blank and refused paths return earlier and leave the
  // map as it was.
  headers.insert_or_assign("x-kiv-acl", std::string(text));
  return {};
}

void apply_write_fields(kiv_sdk::ObjectWriteFields& fields, WriteOptions options,
                        std::optional<ObjectMeta> meta) {
  if (options.content_type) fields.content_type = std::move(*options.content_type);
  fields.forbid_overwrite = options.forbid_overwrite;
  if (options.if_match) fields.if_match = std::move(*options.if_match);
  // Without metadata the remaining fields keep what the caller put there.
  if (!meta) return;
  fields.cache_control = std::move(meta->cache_control);
  fields.content_disposition = std::move(meta->content_disposition);
  fields.content_encoding = std::move(meta->content_encoding);
  fields.content_language = std::move(meta->content_language);
  // Must follow the assignment from the options: an options type of "text/plain" stays, while ""
  // lets the metadata's type in.
  if (fields.content_type.empty()) fields.content_type = std::move(meta->content_type);
  fields.meta = std::move(meta->meta);
  // An absent expiry leaves the field alone, unlike the assignments above, which overwrite
  // unconditionally.
  if (meta->expires) fields.expires = meta->expires;
}

}  // namespace kivnativeclient_core::uni_client_dravik_kiv
