/*
 * Converts the store's fixed enumerations to and from their texts, matches two constant text
 * patterns and writes tag sets as JSON. Storage classes and canned ACLs each rest on one array
 * whose index is the enumerator's number, so a single table serves both directions and the list of
 * accepted values. Unknown text yields an empty optional, except in the JSON reader's step, which
 * turns it into an error message.
 */
#include "orv_kiv_sdk/constant.h"

#include <array>

#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"

namespace orv_kiv_sdk {
namespace {

// Position is meaning: entry 5, "ARCHIVE", must be StorageClass::Archive = 5. Reordering this
// array or the enum alone would silently change what texts map to.
constexpr std::array<std::string_view, 7> kStorageClassTexts = {
    "STANDARD",     "IA",      "ARCHIVE_FR",       "INTELLIGENT_TIERING",
    "COLD_ARCHIVE", "ARCHIVE", "DEEP_COLD_ARCHIVE"};

// Follows the numbering of CannedAcl in the same way, so a new value needs its entry at the
// matching index.
constexpr std::array<std::string_view, 7> kCannedAclTexts = {"private",
                                                             "public-read",
                                                             "public-read-write",
                                                             "authenticated-read",
                                                             "bucket-owner-read",
                                                             "bucket-owner-full-control",
                                                             "bucket-owner-entrusted"};

constexpr std::array<std::string_view, 9> kErrorResponseKeys = {
    "Code", "Message",           "HostId",       "Resource",         "EC",
    "Key",  "canonical_request", "StringToSign", "SignatureProvided"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& texts,
                                    std::string_view text) {
  // Compares whole texts byte for byte, so differences in case or surrounding spaces give no
  // match.
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return i;
  }
  return std::nullopt;
}

bool is_bucket_name(std::string_view text) {
  // The loop below would accept an empty text, while the pattern's "+" demands at least one
  // character.
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool has_cjk(std::string_view text) {
  // Steps by the decoded length rather than by bytes, so continuation bytes are not examined as
  // characters of their own. The decoder must report at least one byte each time, or the loop
  // would not advance.
  for (std::size_t i = 0; i < text.size();) {
    auto cp = platform::text::decode_utf8_at(text, i);
    if (cp.value >= 0x4E00 && cp.value <= 0x9FA5) return true;
    i += cp.length;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> storage_class_texts() { return kStorageClassTexts; }

std::string_view to_text(StorageClass value) {
  // at() checks the range, so a number cast to the enum without being an enumerator, such as 7,
  // throws std::out_of_range instead of reading past the table.
  return kStorageClassTexts.at(static_cast<std::size_t>(value));
}

std::optional<StorageClass> storage_class_from_text(std::string_view text) {
  auto i = index_of(kStorageClassTexts, text);
  if (!i) return std::nullopt;
  return static_cast<StorageClass>(*i);
}

std::optional<StorageClass> storage_class_from_owned_text(std::string text) {
  return storage_class_from_text(text);
}

std::expected<StorageClass, std::string> storage_class_visit_str(std::string_view text) {
  // Shares the lookup with the plain conversion, so the JSON reader accepts exactly the same
  // texts. The error lists its choices from the table and follows any change to it.
  if (auto value = storage_class_from_text(text)) return *value;
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text,
                                     platform::json::expected_variants(kStorageClassTexts)));
}

std::span<const std::string_view> canned_acl_texts() { return kCannedAclTexts; }

std::string_view to_text(CannedAcl value) {
  return kCannedAclTexts.at(static_cast<std::size_t>(value));
}

std::optional<CannedAcl> canned_acl_from_text(std::string_view text) {
  auto i = index_of(kCannedAclTexts, text);
  if (!i) return std::nullopt;
  return static_cast<CannedAcl>(*i);
}

std::optional<CannedAcl> canned_acl_from_owned_text(std::string text) {
  return canned_acl_from_text(text);
}

std::string_view to_text(BucketType value) { return value == BucketType::Hns ? "hns" : "fns"; }

std::string_view to_text(AzRedundancy value) {
  return value == AzRedundancy::MultiAz ? "multi-az" : "single-az";
}

// Matching is done by the function alone; the pattern text is never interpreted here. A change to
// one has to be made in the other as well.
const TextPattern BUCKET_NAME_PATTERN{"^[a-z0-9-]+$", &is_bucket_name};
const TextPattern CJK_PATTERN{"[\\x{4e00}-\\x{9fa5}]", &has_cjk};

std::span<const std::string_view> error_response_keys() { return kErrorResponseKeys; }

std::expected<void, std::string> TagSet::serialize(std::string& out) const {
  // Writing goes to a scratch buffer first, so a failure halfway through leaves the caller's text
  // as it was.
  std::string buffer;
  platform::json::Writer writer(buffer);
  // The lambda gives all writer steps one exit: the first failing step returns its status, and the
  // conversion to an error text happens once below.
  auto status = [&]() -> platform::json::Status {
    if (auto s = writer.begin_object(); !s) return s;
    // An empty set omits the "Tags" key altogether and gives {}, not an empty array.
    if (!tags.empty()) {
      if (auto s = writer.key("Tags"); !s) return s;
      if (auto s = writer.begin_array(); !s) return s;
      for (const Tag& tag : tags) {
        if (auto s = writer.begin_object(); !s) return s;
        if (auto s = writer.key("Key"); !s) return s;
        if (auto s = writer.string(tag.key); !s) return s;
        if (auto s = writer.key("Value"); !s) return s;
        if (auto s = writer.string(tag.value); !s) return s;
        if (auto s = writer.end_object(); !s) return s;
      }
      if (auto s = writer.end_array(); !s) return s;
    }
    return writer.end_object();
  }();
  if (!status) return std::unexpected(status.error().to_string());
  out += buffer;
  return {};
}

}  // namespace orv_kiv_sdk
