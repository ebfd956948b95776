/*
 * Holds the rules for stored objects: finding and replacing versions in a bucket, deriving
 * checksums and the ETag, carrying headers, tags and metadata from request to answer, and judging
 * conditions and ranges. A write typically fills an ObjectVersion through set_data and
 * metadata_from_request, and store_version then files it. The lookups return pointers into the
 * bucket, with null for a miss. store_version and erase_key keep bytes_in_memory in step with the
 * data held, and memory_allows relies on that count.
 */
#include "emulator/object_model.h"

#include "platform/crc/crc32c.h"
#include "platform/crc/crc64.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/md5.h"
#include "platform/time/clock.h"
#include "platform/time/rfc2822.h"
#include "platform/time/rfc3339.h"
#include "platform/url/percent.h"

#include <fmt/format.h>

#include <charconv>

namespace emulator {

namespace {

constexpr std::string_view kStorageClasses[] = {
    "STANDARD",     "IA",      "ARCHIVE_FR",       "INTELLIGENT_TIERING",
    "COLD_ARCHIVE", "ARCHIVE", "DEEP_COLD_ARCHIVE"};

// Kept with the object and sent back on HEAD and GET. Of a customer key only
// its algorithm and digest are kept, never the key.
constexpr std::string_view kHttpHeaders[] = {
    "Content-Type",
    "Cache-Control",
    "Content-Disposition",
    "Content-Encoding",
    "Content-Language",
    "Expires",
    "x-kiv-website-redirect-location",
    "x-kiv-server-side-encryption",
    "x-kiv-server-side-encryption-kms-key-id",
    "x-kiv-server-side-encryption-customer-algorithm",
    "x-kiv-server-side-encryption-customer-key-md5",
};

std::uint64_t version_bytes(const ObjectVersion& v) { return v.data.size(); }

// Creates the missing folder markers above a key: "a/b/c.txt" gives "a/" and "a/b/". The slash + 1
// test leaves out a trailing slash, so for "a/b/" only "a/" is made and the key itself is left to
// the caller. Markers hold no data, so the byte count does not change.
void add_parents(Store& store, Bucket& bucket, std::string_view key) {
  for (std::size_t slash = key.find('/'); slash != std::string_view::npos && slash + 1 < key.size();
       slash = key.find('/', slash + 1)) {
    std::string dir(key.substr(0, slash + 1));
    auto& entry = bucket.objects[dir];
    if (entry.current()) continue;
    ObjectVersion marker;
    marker.is_dir = true;
    marker.last_modified = platform::time::now_utc();
    set_data(marker, Content{});
    if (bucket.versioning) marker.version_id = store.new_id();
    entry.versions.push_back(std::move(marker));
  }
}

}  // namespace

Bucket* find_bucket(Store& store, std::string_view name) {
  auto it = store.buckets.find(std::string(name));
  return it == store.buckets.end() ? nullptr : &it->second;
}

// The exact key wins; only in an hns bucket is "dir" then tried as "dir/". found_key receives the
// key that matched and is left untouched on a miss. The pointer refers to the stored version,
// which a later store_version of the same key destroys when versioning is off.
const ObjectVersion* find_current(const Bucket& bucket, std::string_view key,
                                  std::string* found_key) {
  if (auto it = bucket.objects.find(std::string(key)); it != bucket.objects.end()) {
    if (const auto* v = it->second.current()) {
      if (found_key) *found_key = it->first;
      return v;
    }
  }
  if (bucket.hns() && !key.empty() && key.back() != '/') {
    std::string dir = std::string(key) + "/";
    if (auto it = bucket.objects.find(dir); it != bucket.objects.end()) {
      if (const auto* v = it->second.current()) {
        if (found_key) *found_key = dir;
        return v;
      }
    }
  }
  return nullptr;
}

const ObjectVersion* first_current_under(const Bucket& bucket, const std::string& prefix,
                                        std::string* found_key) {
  // Keys are sorted, so those sharing the prefix lie side by side: start at the first possible one
  // and stop at the first that differs. Keys without a current version are skipped, and an empty
  // prefix covers the whole bucket.
  for (auto it = bucket.objects.lower_bound(prefix);
       it != bucket.objects.end() && it->first.starts_with(prefix); ++it) {
    if (const auto* v = it->second.current()) {
      if (found_key) *found_key = it->first;
      return v;
    }
  }
  return nullptr;
}

const ObjectVersion* find_version(const Bucket& bucket, std::string_view key,
                                  std::string_view version_id) {
  // Goes through find_current, so the folder fallback of an hns bucket applies here, while a named
  // version is looked up under the exact key only.
  if (version_id.empty() || version_id == "null") return find_current(bucket, key);
  auto it = bucket.objects.find(std::string(key));
  if (it == bucket.objects.end()) return nullptr;
  for (const auto& v : it->second.versions)
    if (v.version_id == version_id) return &v;
  return nullptr;
}

// Files a finished version and returns the stored one. With versioning it is added under a new id
// and older versions stay; without, it replaces whatever the key held.
ObjectVersion& store_version(Store& store, Bucket& bucket, const std::string& key,
                             ObjectVersion version) {
  if (bucket.hns()) add_parents(store, bucket, key);
  auto& entry = bucket.objects[key];
  // An empty object whose key ends in '/' is a folder marker; with data it is not marked as one.
  if (!key.empty() && key.back() == '/' && version.data.size() == 0) version.is_dir = true;
  store.bytes_in_memory += version_bytes(version);
  if (bucket.versioning) {
    version.version_id = store.new_id();
  } else {
    // Replacing 100 bytes with 30 adds 30 above and takes off 100 here. The old sizes must be
    // subtracted before clear() drops them.
    for (const auto& old : entry.versions) store.bytes_in_memory -= version_bytes(old);
    entry.versions.clear();
  }
  entry.versions.push_back(std::move(version));
  return entry.versions.back();
}

// Removes the key with its whole version history and gives the bytes back. Parent folder markers
// stay, and an unknown key is ignored.
void erase_key(Store& store, Bucket& bucket, const std::string& key) {
  auto it = bucket.objects.find(key);
  if (it == bucket.objects.end()) return;
  for (const auto& v : it->second.versions) store.bytes_in_memory -= version_bytes(v);
  bucket.objects.erase(it);
}

// Only a check: nothing is reserved, and the bytes are counted when store_version runs. Reaching
// the limit exactly is allowed, and with a data folder the memory limit does not apply.
bool memory_allows(const Store& store, const ServiceConfig& config, std::uint64_t data_bytes) {
  return !config.data_dir.empty() || store.bytes_in_memory + data_bytes <= config.max_memory_bytes;
}

// Sixteen hex digits of the CRC, then sixteen of the size times an odd constant modulo 2^64. As
// the factor is odd, different sizes give different second halves; size 0 gives sixteen zeros. The
// quotation marks are part of the value.
std::string etag_for(std::uint64_t crc64, std::uint64_t size) {
  return fmt::format("\"{:016x}{:016x}\"", crc64, size * 0x9e3779b97f4a7c15ull);
}

// Data must be set through here, so that checksums and ETag match it. Each segment continues from
// the CRC of the one before, so the result depends on the bytes and not on how they are split.
void set_data(ObjectVersion& version, Content data) {
  std::uint64_t crc64 = 0;
  std::uint32_t crc32c = 0;
  for (const auto& s : data.segments()) {
    crc64 = platform::crc::crc64(s.span(), crc64);
    crc32c = platform::crc::crc32c(s.span(), crc32c);
  }
  version.crc64 = crc64;
  version.crc32c = crc32c;
  version.etag = etag_for(crc64, data.size());
  version.data = std::move(data);
}

void set_http_headers_from_request(const Call& call, ObjectVersion& version) {
  version.http_headers.clear();
  // Stored under the table's spelling, which add_object_headers needs for its exact comparison
  // with "Content-Type".
  for (auto name : kHttpHeaders)
    if (auto v = call.header(name)) version.http_headers.emplace_back(name, *v);
}

void add_encryption_headers(platform::http::Headers& headers, const ObjectVersion& version) {
  for (const auto& [name, value] : version.http_headers)
    if (name.starts_with("x-kiv-server-side-encryption")) headers.emplace_back(name, value);
}

void set_meta_from_request(const Call& call, ObjectVersion& version) {
  version.meta.clear();
  for (const auto& [name, value] : call.request.headers) {
    const auto lower = platform::http::to_lower(name);
    // The prefix is 11 characters long, so "X-Kiv-Meta-Color: red" is kept as "color" = "red".
    // When two names differ only in case, the later one wins.
    if (lower.starts_with("x-kiv-meta-")) version.meta[lower.substr(11)] = value;
  }
}

// Headers and metadata are replaced outright, while storage class, tags and expiry change only
// when their header is present. On an error the version may be half filled and should not be
// stored.
std::expected<void, ServiceError> metadata_from_request(const Call& call, ObjectVersion& version) {
  set_http_headers_from_request(call, version);
  set_meta_from_request(call, version);
  if (auto sc = call.header("x-kiv-storage-class")) {
    bool ok = false;
    for (auto name : kStorageClasses) ok = ok || name == *sc;
    if (!ok) return std::unexpected(invalid_argument("invalid storage class"));
    version.storage_class = std::string(*sc);
  }
  if (auto tagging = call.header("x-kiv-tagging")) {
    version.tags.clear();
    std::string_view rest = *tagging;
    // Split first and decoded afterwards, so an encoded '&' or '=' stays inside its name or value.
    // "a=1&&b" gives a = "1" and b = "", with the empty piece skipped.
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const auto pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      version.tags.emplace_back(
          platform::url::percent_decode(pair.substr(0, eq)),
          eq == std::string_view::npos ? "" : platform::url::percent_decode(pair.substr(eq + 1)));
    }
    if (version.tags.size() > 10) return std::unexpected(invalid_argument("too many tags"));
  }
  if (auto expires = call.header("x-kiv-object-expires")) {
    std::int64_t days = 0;
    auto r = std::from_chars(expires->data(), expires->data() + expires->size(), days);
    // from_chars stops at the first character that is no digit, so the end is compared too and
    // "7d" is refused. 0 is accepted and expires at once; "7" means 168 hours from now.
    if (r.ec != std::errc{} || r.ptr != expires->data() + expires->size() || days < 0)
      return std::unexpected(invalid_argument("invalid x-kiv-object-expires"));
    version.expires_at = platform::time::now_utc() + std::chrono::hours(24 * days);
  }
  return {};
}

std::string http_date(platform::time::UtcTime t) { return platform::time::format_http_date(t); }

std::string iso_date(platform::time::UtcTime t) {
  // The cast cuts to whole milliseconds and does not round.
  return platform::time::format_rfc3339(std::chrono::time_point_cast<std::chrono::milliseconds>(t));
}

void add_object_headers(platform::http::Headers& h, const ObjectVersion& v, std::string_view key) {
  h.emplace_back("ETag", v.etag);
  // Last-Modified has whole seconds only; the fraction goes into a header of its own when it is
  // not zero. floor keeps that fraction from being negative, even for times before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(v.last_modified);
  h.emplace_back("Last-Modified", http_date(seconds));
  const auto ns = (v.last_modified - seconds).count();
  if (ns > 0) h.emplace_back("x-kiv-last-modified-ns", std::to_string(ns));
  bool has_type = false;
  for (const auto& [n, value] : v.http_headers) {
    h.emplace_back(n, value);
    has_type = has_type || n == "Content-Type";
  }
  if (!has_type) h.emplace_back("Content-Type", "application/octet-stream");
  h.emplace_back("x-kiv-hash-crc64ecma", std::to_string(v.crc64));
  h.emplace_back("x-kiv-hash-crc32c", std::to_string(v.crc32c));
  h.emplace_back("x-kiv-storage-class", v.storage_class);
  if (v.object_type != "Normal") h.emplace_back("x-kiv-object-type", v.object_type);
  // The next append starts where the data ends: an object of 5 bytes reports offset 5.
  if (v.object_type == "Appendable")
    h.emplace_back("x-kiv-next-append-offset", std::to_string(v.data.size()));
  if (!v.version_id.empty()) h.emplace_back("x-kiv-version-id", v.version_id);
  // is_dir also covers a folder that was found through a key without the trailing slash.
  if (v.is_dir || (!key.empty() && key.back() == '/')) h.emplace_back("x-kiv-directory", "true");
  if (!v.tags.empty()) h.emplace_back("x-kiv-tagging-count", std::to_string(v.tags.size()));
  for (const auto& [name, value] : v.meta) h.emplace_back("x-kiv-meta-" + name, value);
}

namespace {

// Takes a comma-separated list and is true when one item fits. With the ETag "ab" in quotation
// marks, the condition x, ab matches after the spaces are trimmed.
bool etag_matches(std::string_view condition, std::string_view etag) {
  while (!condition.empty()) {
    const auto comma = condition.find(',');
    auto item = condition.substr(0, comma);
    condition = comma == std::string_view::npos ? std::string_view{} : condition.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*" || item == etag) return true;
    // Accept the ETag with or without its quotation marks.
    if (etag.size() >= 2 && item == etag.substr(1, etag.size() - 2)) return true;
  }
  return false;
}

ServiceError precondition_failed() {
  return ServiceError{412, "PreconditionFailed",
                      "at least one of the preconditions you "
                      "specified did not hold",
                      "0017-00000010"};
}

}  // namespace

// An empty result means the read may go on. A copy source uses the same rules under prefixed
// header names, and answers 412 where a plain read answers 304.
std::optional<ServiceError> check_read_conditions(const Call& call, const ObjectVersion& v,
                                                  bool copy_source) {
  const std::string prefix = copy_source ? "x-kiv-copy-source-" : "";
  const unsigned not_modified = copy_source ? 412 : 304;
  auto date = [&](std::string_view name) -> std::optional<platform::time::UtcTime> {
    auto text = call.header(prefix + std::string(name));
    if (!text) return std::nullopt;
    auto t = platform::time::parse_rfc2822(*text);
    if (!t) return std::nullopt;  // an unreadable date is ignored, as HTTP says
    return *t;
  };
  // Header dates carry no fraction. Without the floor, an object changed at 10:00:00.5 would seem
  // newer than the 10:00:00 it reported itself.
  const auto modified = std::chrono::floor<std::chrono::seconds>(v.last_modified);
  if (auto m = call.header(prefix + "if-match")) {
    // When if-match is present, if-unmodified-since is not looked at, even if the ETag matched.
    // if-none-match takes the same precedence over if-modified-since below.
    if (!etag_matches(*m, v.etag)) return precondition_failed();
  } else if (auto t = date("if-unmodified-since"); t && modified > *t) {
    return precondition_failed();
  }
  if (auto m = call.header(prefix + "if-none-match")) {
    if (etag_matches(*m, v.etag)) {
      if (not_modified == 304) return ServiceError{304, "NotModified", "not modified", ""};
      return precondition_failed();
    }
  } else if (auto t = date("if-modified-since"); t && modified <= *t) {
    if (not_modified == 304) return ServiceError{304, "NotModified", "not modified", ""};
    return precondition_failed();
  }
  return std::nullopt;
}

// Compares the Base64 text of the digest, not the decoded bytes. A request without the header
// passes.
std::optional<ServiceError> check_content_md5(const Call& call, std::string_view body) {
  auto md5 = call.header("content-md5");
  if (!md5) return std::nullopt;
  const auto digest = platform::crypto::md5(body);
  if (platform::crypto::base64_encode(
          std::span<const std::uint8_t>(digest.data(), digest.size())) != *md5)
    return ServiceError{400, "BadDigest",
                        "the Content-MD5 you specified did not match what we received",
                        "0017-00000012"};
  return std::nullopt;
}

// current is null when the key holds no object: if-match then fails, while the other two
// conditions pass. "if-none-match: *" therefore allows only the creation of a new object.
std::optional<ServiceError> check_write_conditions(const Call& call, const ObjectVersion* current) {
  if (auto m = call.header("if-match")) {
    if (!current || !etag_matches(*m, current->etag)) return precondition_failed();
  }
  if (auto m = call.header("if-none-match")) {
    if (current && etag_matches(*m, current->etag)) return precondition_failed();
  }
  if (current && call.header("x-kiv-forbid-overwrite").value_or("") == "true")
    return ServiceError{409, "FileAlreadyExists", "the object already exists", "0017-00000004"};
  return std::nullopt;
}

// An empty optional means the header is ignored and the whole object applies; an error means 416.
// Both ends of a range are inclusive. For size 100, "bytes=10-19" gives 10 to 19, "bytes=-30"
// gives 70 to 99, "bytes=90-200" gives 90 to 99, and "bytes=100-" is refused.
std::expected<std::optional<ByteRange>, ServiceError> parse_range(std::string_view text,
                                                                  std::uint64_t size) {
  if (!text.starts_with("bytes=")) return std::optional<ByteRange>();
  text.remove_prefix(6);
  if (text.find(',') != std::string_view::npos) return std::optional<ByteRange>();
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::optional<ByteRange>();
  // The whole text must be digits: empty text, signs and trailing characters fail, as does a
  // number too large for 64 bits.
  auto num = [](std::string_view s, std::uint64_t& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && r.ec == std::errc{} && r.ptr == s.data() + s.size();
  };
  const auto a = text.substr(0, dash);
  const auto b = text.substr(dash + 1);
  ByteRange range;
  auto unsatisfiable = [&] {
    ServiceError e{416, "InvalidRange", "the requested range is not satisfiable", "0017-00000011"};
    e.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return std::unexpected(std::move(e));
  };
  if (a.empty()) {
    std::uint64_t n = 0;
    if (!num(b, n)) return std::optional<ByteRange>();
    if (n == 0 || size == 0) return unsatisfiable();
    // A suffix longer than the object means all of it; the test also keeps size - n from wrapping.
    range.first = n >= size ? 0 : size - n;
    range.last = size - 1;
  } else {
    if (!num(a, range.first)) return std::optional<ByteRange>();
    if (b.empty()) {
      // For an empty object size - 1 would wrap; the 0 is only a filler, as the check below
      // refuses the range.
      range.last = size == 0 ? 0 : size - 1;
    } else {
      // The order is checked before last is cut to the size. For size 10, "bytes=20-30" must reach
      // the 416 below; cut to 9 first, it would look reversed and be ignored.
      if (!num(b, range.last) || range.last < range.first) return std::optional<ByteRange>();
      if (size > 0 && range.last >= size) range.last = size - 1;
    }
    if (range.first >= size) return unsatisfiable();
  }
  return std::optional<ByteRange>(range);
}

}  // namespace emulator
