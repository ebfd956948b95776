/*
 * Translates between HTTP headers and the stored form of an object version, and decides whether a
 * request may proceed. On the way in, request headers become stored headers, user metadata and
 * tags; on the way out, the same fields are written back as response headers. The precondition and
 * digest checks return an empty optional to mean "go ahead" and a StoreError to mean "refuse".
 * They change nothing themselves, so a caller has to run them before it commits a write.
 */
#include "emulator/internal/object_rules.h"

#include "emulator/object_model.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/md5.h"
#include "platform/url/percent.h"

namespace emulator::internal {

namespace http = platform::http;

namespace {

// Headers are stored under the spelling used here, whatever case the client sent.
constexpr std::string_view kStoredHeaders[] = {
    "Content-Type", "Cache-Control",   "Content-Disposition", "Content-Encoding",
    "Content-Language", "Expires",     "X-Kiv-User-Data",     "x-kiv-directory"};

// The size test keeps a lone quote character from counting as both the opening and the closing
// quote.
std::string_view unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    return etag.substr(1, etag.size() - 2);
  return etag;
}

}  // namespace

bool etags_equal(std::string_view a, std::string_view b) { return unquoted(a) == unquoted(b); }

void replace_http_metadata(const Call& call, ObjectVersion& v) {
  v.http_headers.clear();
  for (const auto name : kStoredHeaders)
    if (auto value = call.header(name)) v.http_headers.emplace_back(std::string(name), std::string(*value));
  v.meta.clear();
  for (const auto& [name, value] : call.request.headers) {
    const auto lower = http::to_lower(name);
    // The prefix is 11 characters long, so "X-Kiv-Meta-Color" is stored under "color" and a bare
    // prefix with no name after it is dropped. If a name repeats, the last value wins.
    if (lower.size() > 11 && lower.starts_with("x-kiv-meta-")) v.meta[lower.substr(11)] = value;
  }
}

// On error, v has already lost its old metadata and may hold some of the new tags, so the caller
// must not keep it.
std::expected<void, StoreError> metadata_from_request(const Call& call, ObjectVersion& v) {
  replace_http_metadata(call, v);
  v.tags.clear();
  if (auto tagging = call.header("x-kiv-tagging")) {
    std::string_view rest = *tagging;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const auto pair = rest.substr(0, amp);
      // Without the npos test, npos + 1 would wrap to 0 and the loop would read the last pair
      // forever.
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      const auto eq = pair.find('=');
      // Decoding comes after splitting, so an encoded %26 or %3D stays part of the key or value.
      // "a=1&b" gives a with "1" and b with an empty value, while "a=1&&b" fails on the empty
      // middle pair.
      auto key = platform::url::percent_decode(pair.substr(0, eq));
      if (key.empty()) return std::unexpected(invalid_argument("a tag in x-kiv-tagging has no key"));
      v.tags.emplace_back(std::move(key), eq == std::string_view::npos
                                              ? std::string()
                                              : platform::url::percent_decode(pair.substr(eq + 1)));
    }
  }
  return {};
}

void add_object_headers(http::Headers& h, const ObjectVersion& v) {
  h.emplace_back("ETag", v.etag);
  h.emplace_back("Last-Modified",
                 http_date(std::chrono::floor<std::chrono::seconds>(v.last_modified)));
  bool has_type = false;
  for (const auto& [name, value] : v.http_headers) {
    has_type = has_type || http::iequals(name, "content-type");
    h.emplace_back(name, value);
  }
  if (!has_type) h.emplace_back("Content-Type", "application/octet-stream");
  h.emplace_back("x-kiv-hash-crc64ecma", std::to_string(v.crc64));
  h.emplace_back("x-kiv-hash-crc32c", std::to_string(v.crc32c));
  if (!v.version_id.empty()) h.emplace_back("x-kiv-version-id", v.version_id);
  h.emplace_back("x-kiv-storage-class", v.storage_class);
  h.emplace_back("x-kiv-object-type", v.object_type);
  if (!v.tags.empty()) h.emplace_back("x-kiv-tagging-count", std::to_string(v.tags.size()));
  for (const auto& [name, value] : v.meta) h.emplace_back("x-kiv-meta-" + name, value);
}

std::optional<StoreError> check_if_match(const Call& call, std::string_view header,
                                         const ObjectVersion& v) {
  auto expected = call.header(header);
  if (!expected || expected->empty() || *expected == "*") return std::nullopt;
  if (!etags_equal(*expected, v.etag))
    return precondition_failed("the entity tag does not match " + std::string(header));
  return std::nullopt;
}

// An x-kiv-if-match of "*" matches any existing object but still fails when there is none.
std::optional<StoreError> check_write_conditions(const Call& call, const ObjectVersion* current) {
  if (auto expected = call.header("x-kiv-if-match"); expected && !expected->empty()) {
    if (!current) return precondition_failed("x-kiv-if-match names an object that does not exist");
    if (auto e = check_if_match(call, "x-kiv-if-match", *current)) return e;
  }
  if (current && call.header("x-kiv-forbid-overwrite") == "true")
    return StoreError{409, "FileAlreadyExists", "the object already exists", "0017-00000009"};
  return std::nullopt;
}

std::optional<StoreError> check_content_md5(const Call& call, std::string_view body) {
  auto given = call.header("content-md5");
  if (!given) return std::nullopt;
  const auto digest = platform::crypto::md5(body);
  // The header carries base64 of the raw digest bytes, not of their hex form.
  if (platform::crypto::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) != *given)
    return StoreError{400, "BadDigest", "the Content-MD5 does not match the body", "0017-00000007"};
  return std::nullopt;
}

bool memory_allows(Call& call, std::uint64_t more) {
  // The limit is inclusive: with 90 bytes held and a maximum of 100, 10 more are allowed and 11
  // are not.
  return call.store().bytes_in_memory.load() + more <= call.config().max_memory_bytes;
}

StoreError memory_exhausted() {
  return {507, "InsufficientStorage", "the emulator's memory limit for object data is reached",
          "0017-00000030"};
}

}  // namespace emulator::internal
