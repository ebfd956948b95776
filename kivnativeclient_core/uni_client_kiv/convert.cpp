/*
 * Translates between the core client's types and the SDK's: encryption, storage class, ACL and
 * limiter on the way in, request information and checksums on the way out. The functions keep no
 * state, and the adapter's methods call them while filling an input or reading an output.
 * Checksums follow two policies. The response header is parsed strictly, and only written_crc32c
 * turns a failure into a warning; listing texts go through lenient_unsigned, where a bad text
 * costs no more than its own value.
 */
#include "kivnativeclient_core/uni_client_kiv/convert.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <variant>

#include "kivnativeclient_core/common/crc.h"
#include "platform/log/log.h"

namespace kivnativeclient_core::uni_client_kiv {

namespace {

constexpr std::string_view kCrc32cHeader = "x-kiv-hash-crc32c";
// Serves two different fields: the encryption mode for SseKiv and the key algorithm that goes with
// a customer key.
constexpr std::string_view kAes256 = "AES256";

// One leading "+", then digits only, within the type's range.
template <class T>
std::optional<T> lenient_unsigned(std::string_view text) {
  // from_chars accepts no plus sign, so it is removed first. Only one goes: "++1" becomes "+1" and
  // fails the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  // A plain test per byte: find_first_not_of searches the digit set per byte.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow is reported through ec: "4294967296" read as 32 bits gives none, not a wrapped 0.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

UniRequestInfo request_info_of(orv_kiv_sdk::RequestInfo info) {
  return UniRequestInfo{.request_id = std::move(info.request_id),
                        .header = std::move(info.header),
                        .status_code = info.status_code};
}

KivError unsupported(std::string_view message) { return KivError::client_error(message); }

std::shared_ptr<orv_kiv_sdk::RateLimiter> kiv_rate_limiter(OptionalRateLimiter limiter) {
  if (!limiter) return nullptr;
  // get_if yields null when the variant holds another backend's limiter, so the caller then runs
  // without one and gets no error.
  if (auto* own = std::get_if<std::shared_ptr<orv_kiv_sdk::RateLimiter>>(&limiter->limiter))
    return std::move(*own);
  return nullptr;
}

void apply_sse(orv_kiv_sdk::SseFields& sse_fields, orv_kiv_sdk::SsecFields& ssec_fields,
               const std::optional<Sse>& sse) {
  // Without a choice both field groups stay as they were. One input object may be passed for both
  // groups, as the put conversions do.
  if (!sse) return;
  if (std::holds_alternative<SseKiv>(*sse)) {
    sse_fields.server_side_encryption = std::string(kAes256);
  } else if (const auto* kms = std::get_if<SseKms>(&*sse)) {
    sse_fields.server_side_encryption = "kms";
    sse_fields.server_side_encryption_key_id = kms->key_id;
  } else {
    apply_ssec(ssec_fields, sse);
  }
}

void apply_ssec(orv_kiv_sdk::SsecFields& fields, const std::optional<Sse>& sse) {
  if (!sse) return;
  const auto* customer = std::get_if<SseCustomize>(&*sse);
  if (!customer) return;
  // The key and its MD5 are passed on as the caller gave them; the digest is neither computed nor
  // compared here.
  fields.ssec_algorithm = std::string(kAes256);
  fields.ssec_key = customer->key;
  fields.ssec_key_md5 = customer->key_md5;
}

// A copy can involve two customer keys, one to read the source and one to write the target. The
// source key has its own fields, so neither replaces the other.
void apply_copy_source_ssec(orv_kiv_sdk::CopySourceSsecFields& fields,
                            const std::optional<Sse>& sse) {
  if (!sse) return;
  const auto* customer = std::get_if<SseCustomize>(&*sse);
  if (!customer) return;
  fields.copy_source_ssec_algorithm = std::string(kAes256);
  fields.copy_source_ssec_key = customer->key;
  fields.copy_source_ssec_key_md5 = customer->key_md5;
}

std::optional<orv_kiv_sdk::StorageClass> storage_class_of(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return orv_kiv_sdk::storage_class_from_owned_text(std::move(*text));
}

std::optional<orv_kiv_sdk::CannedAcl> canned_acl_of(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return orv_kiv_sdk::canned_acl_from_owned_text(std::move(*text));
}

KivResult<std::optional<std::uint32_t>> crc32c_of(const orv_kiv_sdk::RequestInfo& info) {
  return common::get_crc32c_header(info.header, kCrc32cHeader);
}

std::optional<std::uint32_t> written_crc32c(const orv_kiv_sdk::RequestInfo& info,
                                            std::string_view operation) {
  auto crc32c = crc32c_of(info);
  // A header that is simply missing also takes this path: the result is a success holding no
  // value, and nothing is logged.
  if (crc32c) return *crc32c;
  platform::log::warn("kivnativeclient_core::uni_client_kiv",
                      "{} was carried out but its CRC32C header is unreadable, read as absent: {}",
                      operation, crc32c.error().format_message());
  return std::nullopt;
}

std::vector<platform::bytes::Bytes> chunks_or_empty(ByteChunks content) {
  if (!content) return {};
  return std::move(*content);
}

// A result of 0 is ambiguous: the text may have been "0" or unreadable. The 32-bit reader below
// keeps the two apart by returning none.
std::uint64_t lenient_crc64(std::string_view text) {
  return lenient_unsigned<std::uint64_t>(text).value_or(0);
}

std::optional<std::uint32_t> lenient_crc32c(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return lenient_unsigned<std::uint32_t>(*text);
}

}  // namespace kivnativeclient_core::uni_client_kiv
