/*
 * Small building blocks for translating an input into a request: conditional map inserts, percent
 * encoding, bucket and upload id checks, and transfer settings. The checks return the first
 * failure as a message, and the inserts replace a value already stored under the same name.
 */
#include "orv_kiv_sdk/internal/request_helpers.h"

#include <cstdint>

#include "platform/text/utf8.h"

namespace orv_kiv_sdk::internal {
namespace {

constexpr std::string_view kMetaPrefix = "x-kiv-meta-";
constexpr char kHexUpper[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Writes the high half of the byte first, so 0xE4 becomes "%E4".
void append_percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0x0F]);
}

}  // namespace

void insert_non_empty(RequestStringMap& map, std::string_view name, std::string_view value) {
  // An empty value writes nothing and also leaves an earlier entry of that name in place.
  if (!value.empty()) map.insert_or_assign(std::string(name), std::string(value));
}

void insert_if_some(RequestStringMap& map, std::string_view name, std::string value) {
  if (!value.empty()) map.insert_or_assign(std::string(name), std::move(value));
}

KivResult<void> set_upload_id(RequestStringMap& query, std::string_view upload_id) {
  if (upload_id.empty()) return fail("empty upload id");
  query.insert_or_assign("uploadId", std::string(upload_id));
  return {};
}

std::optional<RequestStringMap> build_meta_headers(const std::map<std::string, std::string>& meta,
                                                   bool no_header_encoding) {
  if (meta.empty()) return std::nullopt;
  RequestStringMap headers;
  for (const auto& [key, value] : meta) {
    // Skipped entries can leave the map empty, and it is then still returned as a present, empty
    // map.
    if (key.empty()) continue;
    // Tested on the raw key. The prefix holds only unreserved characters, so encoding leaves it
    // intact and a prefixed key does not get it twice.
    const bool prefixed = key.starts_with(kMetaPrefix);
    const std::string key_part = no_header_encoding ? key : uri_encode(key, "");
    std::string name = prefixed ? key_part : std::string(kMetaPrefix) + key_part;
    headers.insert_or_assign(std::move(name), uri_encode(value, ""));
  }
  return headers;
}

std::string uri_encode(std::string_view text, std::string_view safe) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // `safe` applies to ASCII only, so the bytes of a multi-byte character are always escaped.
    // With "/" as safe, "a/b c" gives "a/b%20c".
    if (is_unreserved(c) || (c < 0x80 && safe.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string encode_cjk_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = platform::text::decode_utf8_at(text, i);
    const std::string_view bytes = text.substr(i, len);
    // Only code points in this range are escaped, byte by byte: 中 (U+4E2D) becomes "%E4%B8%AD",
    // while "é", quotes and spaces are copied.
    if (cp >= 0x4E00 && cp <= 0x9FA5) {
      for (const char c : bytes) append_percent(out, static_cast<unsigned char>(c));
    } else {
      out.append(bytes);
    }
    i += len;
  }
  return out;
}

KivResult<void> check_bucket_name(std::string_view bucket) {
  // Must come first: front() and back() below need a non-empty name.
  if (bucket.size() < 3 || bucket.size() > 63) {
    return fail("invalid bucket name, the length must be [3, 63]");
  }
  if (bucket.front() == '-' || bucket.back() == '-') {
    return fail(
        "invalid bucket name, the bucket name can be neither starting with '-' nor ending with "
        "'-'");
  }
  for (const char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return fail("invalid bucket name, the character set is illegal");
    }
  }
  return {};
}

std::optional<TransferSettings> copy_transfer_settings(
    const std::shared_ptr<RateLimiter>& rate_limiter, const TransferListener& data_listener,
    const TransferListener& async_listener, std::uint64_t initial_crc64) {
  // A checksum of 0 counts as not given, so with no limiter or listener there are no settings at
  // all.
  if (!rate_limiter && !data_listener && !async_listener && initial_crc64 == 0) return std::nullopt;
  TransferSettings settings;
  settings.rate_limiter = rate_limiter;
  // One listener is kept; the data listener wins if both are set.
  settings.transfer_listener = data_listener ? data_listener : async_listener;
  if (initial_crc64 != 0) settings.initial_crc64 = initial_crc64;
  return settings;
}

}  // namespace orv_kiv_sdk::internal
