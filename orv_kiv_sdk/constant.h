// Fixed vocabularies of the public-cloud object store shared by the SDK and the
// core: storage classes, canned ACLs, bucket kinds, availability-zone redundancy,
// the bucket-name and CJK text patterns, the JSON error body and tag sets.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orv_kiv_sdk {

// Texts are matched whole and case-sensitively; the numbering is the order of
// declaration (7 stands for "unset" in the request model's input records).
enum class StorageClass : std::uint8_t {
  Standard = 0,
  Ia = 1,
  ArchiveFr = 2,
  IntelligentTiering = 3,
  ColdArchive = 4,
  Archive = 5,
  DeepColdArchive = 6,
};

enum class CannedAcl : std::uint8_t {
  Private = 0,
  PublicRead = 1,
  PublicReadWrite = 2,
  AuthenticatedRead = 3,
  BucketOwnerRead = 4,
  BucketOwnerFullControl = 5,
  BucketOwnerEntrusted = 6,
};

enum class BucketType : std::uint8_t { Fns = 0, Hns = 1 };

enum class AzRedundancy : std::uint8_t { SingleAz = 0, MultiAz = 1 };

// "STANDARD", "IA", ... in the order of the enumeration.
std::span<const std::string_view> storage_class_texts();
std::string_view to_text(StorageClass value);
std::optional<StorageClass> storage_class_from_text(std::string_view text);
std::optional<StorageClass> storage_class_from_owned_text(std::string text);
// The JSON reader's step for a storage-class string: any other text is the
// reader's "unknown variant" error naming the text and the seven accepted ones.
std::expected<StorageClass, std::string> storage_class_visit_str(std::string_view text);

std::span<const std::string_view> canned_acl_texts();
std::string_view to_text(CannedAcl value);
std::optional<CannedAcl> canned_acl_from_text(std::string_view text);
std::optional<CannedAcl> canned_acl_from_owned_text(std::string text);

// "fns", "hns".
std::string_view to_text(BucketType value);
// "single-az", "multi-az".
std::string_view to_text(AzRedundancy value);

// A constant pattern with a matcher written for it; the pattern text is kept so
// that messages and logs can name it.
struct TextPattern {
  std::string_view pattern;
  // BUCKET_NAME_PATTERN: the whole text matches. CJK_PATTERN: the text holds a match.
  bool (*matches)(std::string_view text);

  bool is_match(std::string_view text) const { return matches(text); }
};

// "^[a-z0-9-]+$": lower-case ASCII letters, digits and "-", at least one.
extern const TextPattern BUCKET_NAME_PATTERN;
// "[\x{4e00}-\x{9fa5}]": one CJK unified ideograph from U+4E00 to U+9FA5 in UTF-8 text.
extern const TextPattern CJK_PATTERN;

// The JSON error body of the service. Keys are matched exactly; others are skipped.
struct ErrorResponse {
  std::string code;                // "Code"
  std::string message;             // "Message"
  std::string host_id;             // "HostId"
  std::string resource;            // "Resource"
  std::string ec;                  // "EC"
  std::string key;                 // "Key"
  std::string canonical_request;   // "canonical_request"
  std::string string_to_sign;      // "StringToSign"
  std::string signature_provided;  // "SignatureProvided"

  bool operator==(const ErrorResponse&) const = default;
};

// The member keys of ErrorResponse, in field order.
std::span<const std::string_view> error_response_keys();

struct Tag {
  std::string key;
  std::string value;

  bool operator==(const Tag&) const = default;
};

struct TagSet {
  std::vector<Tag> tags;

  // {"Tags":[{"Key":..,"Value":..},..]}, or {} for no tags, appended to `out`.
  // Fails only on text that JSON cannot carry (invalid UTF-8).
  std::expected<void, std::string> serialize(std::string& out) const;

  bool operator==(const TagSet&) const = default;
};

}  // namespace orv_kiv_sdk

template <>
struct fmt::formatter<orv_kiv_sdk::StorageClass> : fmt::formatter<std::string_view> {
  auto format(orv_kiv_sdk::StorageClass v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orv_kiv_sdk::to_text(v), ctx);
  }
};
template <>
struct fmt::formatter<orv_kiv_sdk::CannedAcl> : fmt::formatter<std::string_view> {
  auto format(orv_kiv_sdk::CannedAcl v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orv_kiv_sdk::to_text(v), ctx);
  }
};
template <>
struct fmt::formatter<orv_kiv_sdk::BucketType> : fmt::formatter<std::string_view> {
  auto format(orv_kiv_sdk::BucketType v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orv_kiv_sdk::to_text(v), ctx);
  }
};
template <>
struct fmt::formatter<orv_kiv_sdk::AzRedundancy> : fmt::formatter<std::string_view> {
  auto format(orv_kiv_sdk::AzRedundancy v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orv_kiv_sdk::to_text(v), ctx);
  }
};
