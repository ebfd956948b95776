// Bucket operations and the listings: buckets, objects (type 2) and versions.
#include "emulator/call.h"
#include "emulator/json_text.h"
#include "emulator/object_model.h"
#include "platform/crypto/base64.h"
#include "platform/json/writer.h"
#include "platform/time/clock.h"
#include "platform/url/percent.h"

#include <charconv>

namespace emulator {

namespace asio = boost::asio;

namespace {

// Creates, describes, deletes and lists buckets, and pages through the objects or versions inside
// one. A listing walks the bucket's ordered key map from a start position, folds keys that share a
// delimiter into one common prefix, and stops at the limit with a marker for the next page. The
// arrays of a page are built in separate writers during that single walk and then spliced into the
// answer's text. The store mutex is held for the whole walk, so one page is consistent, but
// changes made between two pages do show.
bool valid_bucket_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return name.front() != '-' && name.back() != '-';
}

// Parses a page size: 1000 when the parameter is absent and at most 1000 otherwise, so 5000
// becomes 1000. nullopt means bad text: empty, negative, trailing characters as in 10x, or a
// number too large for 64 bits, which is refused rather than capped.
std::optional<std::int64_t> max_keys(const Call& call, std::string_view name) {
  auto v = call.target.get(name);
  if (!v) return 1000;
  std::int64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  if (v->empty() || r.ec != std::errc{} || r.ptr != v->data() + v->size() || n < 0)
    return std::nullopt;
  return std::min<std::int64_t>(n, 1000);
}

// The leading byte tells what the last entry of a page was: k for an object key, p for a common
// prefix. A page that ended at the key "a" gives the text "ka", encoded as a2E. op_list_objects
// needs the difference because a prefix is passed over with everything under it, a key only by
// itself.
std::string token_encode(char kind, std::string_view value) {
  std::string raw(1, kind);
  raw.append(value);
  return platform::crypto::base64url_encode_nopad(raw);
}

std::optional<std::pair<char, std::string>> token_decode(std::string_view token) {
  auto raw = platform::crypto::base64url_decode_nopad(token);
  if (!raw || raw->empty() || ((*raw)[0] != 'k' && (*raw)[0] != 'p')) return std::nullopt;
  return std::make_pair(static_cast<char>((*raw)[0]), std::string(raw->begin() + 1, raw->end()));
}

// The first key after every key that starts with `prefix`.
std::string after_prefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  // Trailing 0xff bytes are gone by now because they cannot be raised: "a/" gives "a0", and "a"
  // followed by 0xff gives "b". An empty result means that there is no upper bound, as for a
  // prefix of 0xff bytes only.
  if (!prefix.empty())
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

std::string encoded(bool url, std::string_view text) {
  return url ? platform::url::percent_encode(text, platform::url::kUnreservedAndSlash)
             : std::string(text);
}

void write_text(platform::json::Writer& w, std::string_view k, std::string_view v) {
  (void)w.key(k);
  json_text(w, v);
}

// Writes the fields that object and version entries share into a JSON object the caller has
// already opened. The caller also closes it, which leaves room for IsDir, IsLatest or VersionId
// after them.
void write_entry_common(platform::json::Writer& w, const std::string& key, const ObjectVersion& v,
                        bool url, bool fetch_meta) {
  write_text(w, "Key", encoded(url, key));
  write_text(w, "LastModified", iso_date(v.last_modified));
  write_text(w, "ETag", v.etag);
  (void)w.key("Size"), (void)w.uint64(v.data.size());
  (void)w.key("Owner"), (void)w.begin_object(), write_text(w, "ID", "emulator"),
      (void)w.end_object();
  write_text(w, "StorageClass", v.storage_class);
  write_text(w, "HashCrc64ecma", std::to_string(v.crc64));
  write_text(w, "Type", v.object_type);
  if (fetch_meta) {
    (void)w.key("UserMeta"), (void)w.begin_array();
    for (const auto& [mk, mv] : v.meta) {
      (void)w.begin_object();
      write_text(w, "Key", "x-kiv-meta-" + mk);
      write_text(w, "Value", mv);
      (void)w.end_object();
    }
    (void)w.end_array();
  }
}

}  // namespace

asio::awaitable<ServerResponse> op_head_bucket(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  ServerResponse r;
  r.headers.emplace_back("x-kiv-bucket-region", call.config().region);
  r.headers.emplace_back("x-kiv-bucket-type", b->type);
  r.headers.emplace_back("x-kiv-storage-class", b->storage_class);
  r.headers.emplace_back("x-kiv-az-redundancy", b->az_redundancy);
  if (!b->project_name.empty()) r.headers.emplace_back("x-kiv-project-name", b->project_name);
  co_return r;
}

asio::awaitable<ServerResponse> op_create_bucket(Call& call) {
  if (!valid_bucket_name(call.bucket))
    co_return error_response(
        call, ServiceError{400, "InvalidBucketName", "the specified bucket is not valid",
                           "0006-00000002"});
  Bucket b;
  b.name = call.bucket;
  b.type = call.header_or("x-kiv-bucket-type", "fns");
  b.acl = call.header_or("x-kiv-acl", "private");
  b.storage_class = call.header_or("x-kiv-storage-class", "STANDARD");
  b.az_redundancy = call.header_or("x-kiv-az-redundancy", "single-az");
  b.project_name = call.header_or("x-kiv-project-name");
  b.created = platform::time::now_utc();
  if (b.type != "fns" && b.type != "hns")
    co_return error_response(call, invalid_argument("invalid x-kiv-bucket-type"));
  std::lock_guard lock(call.store().mutex);
  // The test and the emplace happen under one lock, so two requests for the same name cannot both
  // succeed.
  if (call.store().buckets.contains(call.bucket))
    co_return error_response(call, ServiceError{409, "BucketAlreadyOwnedByYou",
                                                "the bucket already exists", "0006-00000003"});
  call.store().buckets.emplace(call.bucket, std::move(b));
  ServerResponse r;
  r.headers.emplace_back("Location", "/" + call.bucket);
  co_return r;
}

asio::awaitable<ServerResponse> op_delete_bucket(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  // A key whose only versions are delete markers still keeps the bucket from being deleted, as
  // does an unfinished multipart upload.
  if (!b->objects.empty() || !b->uploads.empty())
    co_return error_response(
        call, ServiceError{409, "BucketNotEmpty", "the bucket is not empty", "0006-00000004"});
  call.store().buckets.erase(call.bucket);
  co_return empty_response(204);
}

asio::awaitable<ServerResponse> op_list_buckets(Call& call) {
  const std::string type = call.header_or("x-kiv-bucket-type");
  const std::string project = call.header_or("x-kiv-project-name");
  std::lock_guard lock(call.store().mutex);
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object(), (void)w.key("Buckets"), (void)w.begin_array();
  for (const auto& [name, b] : call.store().buckets) {
    if (!type.empty() && b.type != type) continue;
    if (!project.empty() && b.project_name != project) continue;
    (void)w.begin_object();
    write_text(w, "CreationDate", iso_date(b.created));
    write_text(w, "Name", name);
    write_text(w, "Location", call.config().region);
    write_text(w, "ExtranetEndpoint", call.config().domain);
    write_text(w, "IntranetEndpoint", call.config().domain);
    write_text(w, "ProjectName", b.project_name);
    write_text(w, "BucketType", b.type);
    (void)w.end_object();
  }
  (void)w.end_array();
  (void)w.key("Owner"), (void)w.begin_object(), write_text(w, "ID", "emulator"),
      (void)w.end_object();
  (void)w.end_object();
  co_return json_response(200, std::move(out));
}

// Builds one page of current objects. A turn of the loop passes over a key without a current
// version, or yields a key or a whole common prefix, and both of these count toward max-keys. The
// token is renewed with each entry written, so it names the last one when the limit stops the
// loop.
asio::awaitable<ServerResponse> op_list_objects(Call& call) {
  const std::string prefix(call.target.get("prefix").value_or(""));
  const std::string delimiter(call.target.get("delimiter").value_or(""));
  const std::string start_after(call.target.get("start-after").value_or(""));
  const std::string token(call.target.get("continuation-token").value_or(""));
  const std::string encoding(call.target.get("encoding-type").value_or(""));
  const bool url = encoding == "url";
  const bool fetch_meta = call.target.get("fetch-meta").value_or("") == "true";
  const auto limit = max_keys(call, "max-keys");
  if (!limit) co_return error_response(call, invalid_argument("invalid max-keys"));
  std::optional<std::pair<char, std::string>> position;
  if (!token.empty()) {
    position = token_decode(token);
    if (!position) co_return error_response(call, invalid_argument("invalid continuation-token"));
  }

  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));

  // Where the page starts: after the token's key (or after every key under
  // its common prefix), else after start-after, never before the prefix.
  std::string from = prefix;
  bool exclusive = false;
  // A token wins over start-after, which is then only echoed in the answer. A token position that
  // sorts before the prefix is ignored and the page starts at the prefix.
  if (position) {
    if (position->first == 'p')
      from = std::max(from, after_prefix(position->second));
    else if (position->second >= from)
      from = position->second, exclusive = true;
  } else if (!start_after.empty() && start_after >= from) {
    from = start_after;
    exclusive = true;
  }
  auto it = b->objects.lower_bound(from);
  // lower_bound lands on the position itself only if that key still exists. With a token for b and
  // the keys a, b, c it must move on to c; if b was deleted meanwhile it is already at c, and
  // stepping again would lose that key.
  if (exclusive && it != b->objects.end() && it->first == from) ++it;

  std::string contents, prefixes;
  platform::json::Writer cw(contents), pw(prefixes);
  (void)cw.begin_array(), (void)pw.begin_array();
  std::int64_t count = 0;
  bool truncated = false;
  std::string next;
  for (; it != b->objects.end() && it->first.starts_with(prefix);) {
    const ObjectVersion* v = it->second.current();
    if (!v) {
      ++it;
      continue;
    }
    std::optional<std::string> common;
    if (!delimiter.empty()) {
      // The search starts behind the prefix, so a delimiter inside the prefix does not count:
      // prefix a/ and key a/b/c give the common prefix a/b/.
      const auto at = it->first.find(delimiter, prefix.size());
      if (at != std::string::npos) common = it->first.substr(0, at + delimiter.size());
    }
    // Tested only once another visible entry is at hand, so a page that ends exactly with the last
    // entry is not marked truncated. With max-keys 0 the loop stops here at the first entry and
    // also reports false, because no entry was written from which a token could continue.
    if (count == *limit) {
      truncated = *limit > 0;
      break;
    }
    ++count;
    if (common) {
      (void)pw.begin_object();
      write_text(pw, "Prefix", encoded(url, *common));
      (void)pw.end_object();
      next = token_encode('p', *common);
      // Jumps over everything under the prefix instead of visiting it: after a/ the walk resumes
      // at the first key not below a0.
      it = b->objects.lower_bound(after_prefix(*common));
      // Without an upper bound the lower_bound above got an empty string and returned the first
      // key, so the loop would start over and never end.
      if (after_prefix(*common).empty()) it = b->objects.end();
      continue;
    }
    (void)cw.begin_object();
    write_entry_common(cw, it->first, *v, url, fetch_meta);
    if (b->hns() && v->is_dir) (void)cw.key("IsDir"), (void)cw.boolean(true);
    (void)cw.end_object();
    next = token_encode('k', it->first);
    ++it;
  }
  (void)cw.end_array(), (void)pw.end_array();

  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  write_text(w, "Name", call.bucket);
  write_text(w, "Prefix", encoded(url, prefix));
  write_text(w, "StartAfter", encoded(url, start_after));
  write_text(w, "ContinuationToken", token);
  (void)w.key("MaxKeys"), (void)w.int64(*limit);
  write_text(w, "Delimiter", encoded(url, delimiter));
  (void)w.key("IsTruncated"), (void)w.boolean(truncated);
  write_text(w, "EncodingType", encoding);
  (void)w.key("KeyCount"), (void)w.int64(count);
  if (truncated) write_text(w, "NextContinuationToken", next);
  (void)w.end_object();
  // Takes off the closing brace so that the finished arrays can be added as further members, then
  // closes the object again. Nothing may be written through w after this.
  out.pop_back();
  out += ",\"CommonPrefixes\":" + prefixes + ",\"Contents\":" + contents + "}";
  co_return json_response(200, std::move(out));
}

// Pages through the versions of all keys, delete markers included. These go into separate arrays
// but share one count against max-keys, together with the common prefixes.
asio::awaitable<ServerResponse> op_list_versions(Call& call) {
  const std::string prefix(call.target.get("prefix").value_or(""));
  const std::string delimiter(call.target.get("delimiter").value_or(""));
  const std::string key_marker(call.target.get("key-marker").value_or(""));
  const std::string version_marker(call.target.get("version-id-marker").value_or(""));
  const std::string encoding(call.target.get("encoding-type").value_or(""));
  const bool url = encoding == "url";
  const bool fetch_meta = call.target.get("fetch-meta").value_or("") == "true";
  const auto limit = max_keys(call, "max-keys");
  if (!limit) co_return error_response(call, invalid_argument("invalid max-keys"));

  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  std::string versions, markers, prefixes;
  platform::json::Writer vw(versions), mw(markers), pw(prefixes);
  (void)vw.begin_array(), (void)mw.begin_array(), (void)pw.begin_array();
  std::int64_t count = 0;
  bool truncated = false;
  std::string next_key, next_version, last_common;
  auto it = b->objects.lower_bound(std::max(prefix, key_marker));
  // A full page breaks only the inner version loop, so the flag is needed here to end the walk
  // over the keys.
  for (; it != b->objects.end() && it->first.starts_with(prefix) && !truncated; ++it) {
    const auto& key = it->first;
    if (!delimiter.empty()) {
      const auto at = key.find(delimiter, prefix.size());
      if (at != std::string::npos) {
        const std::string common = key.substr(0, at + delimiter.size());
        // Keys under one common prefix are adjacent in the map, so remembering the last one is
        // enough to write it once. The second test serves the next page: with key-marker a/ the
        // keys a/x and a/y sort after the marker, yet their prefix was already listed.
        if (common == last_common ||
            (!key_marker.empty() && common <= key_marker && key_marker.starts_with(common)))
          continue;
        if (count == *limit) {
          truncated = *limit > 0;
          break;
        }
        ++count;
        last_common = common;
        (void)pw.begin_object(), write_text(pw, "Prefix", encoded(url, common)),
            (void)pw.end_object();
        next_key = common, next_version.clear();
        continue;
      }
    }
    // Newest first; after the markers' position.
    const auto& list = it->second.versions;
    bool skipping = key == key_marker;
    // A key marker without a version marker means that the key is finished, so none of its
    // versions are listed.
    if (skipping && version_marker.empty()) continue;
    for (auto vi = list.rbegin(); vi != list.rend(); ++vi) {
      // Passes over the versions up to and including the marker's: with v3, v2, v1 and the marker
      // v2, only v1 is written.
      if (skipping) {
        if (vi->version_id == version_marker) skipping = false;
        continue;
      }
      if (count == *limit) {
        truncated = *limit > 0;
        break;
      }
      ++count;
      // The walk is newest first, so only the first version of a key is the latest, even when it
      // is a delete marker.
      const bool latest = vi == list.rbegin();
      const std::string vid = vi->version_id.empty() ? "null" : vi->version_id;
      if (vi->delete_marker) {
        (void)mw.begin_object();
        write_text(mw, "Key", encoded(url, key));
        write_text(mw, "LastModified", iso_date(vi->last_modified));
        (void)mw.key("IsLatest"), (void)mw.boolean(latest);
        (void)mw.key("Owner"), (void)mw.begin_object(), write_text(mw, "ID", "emulator"),
            (void)mw.end_object();
        write_text(mw, "VersionId", vid);
        (void)mw.end_object();
      } else {
        (void)vw.begin_object();
        write_entry_common(vw, key, *vi, url, fetch_meta);
        (void)vw.key("IsLatest"), (void)vw.boolean(latest);
        write_text(vw, "VersionId", vid);
        (void)vw.end_object();
      }
      next_key = key, next_version = vid;
    }
  }
  (void)vw.end_array(), (void)mw.end_array(), (void)pw.end_array();
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  write_text(w, "Name", call.bucket);
  write_text(w, "Prefix", encoded(url, prefix));
  write_text(w, "KeyMarker", encoded(url, key_marker));
  write_text(w, "VersionIdMarker", version_marker);
  (void)w.key("MaxKeys"), (void)w.int64(*limit);
  write_text(w, "Delimiter", encoded(url, delimiter));
  (void)w.key("IsTruncated"), (void)w.boolean(truncated);
  write_text(w, "EncodingType", encoding);
  if (truncated) {
    write_text(w, "NextKeyMarker", encoded(url, next_key));
    write_text(w, "NextVersionIdMarker", next_version);
  }
  (void)w.end_object();
  out.pop_back();
  out += ",\"CommonPrefixes\":" + prefixes + ",\"Versions\":" + versions +
         ",\"DeleteMarkers\":" + markers + "}";
  co_return json_response(200, std::move(out));
}

}  // namespace emulator
