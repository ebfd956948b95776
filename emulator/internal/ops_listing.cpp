// Object and version listings of the internal object store: JSON envelopes
// {"success":1,"payload":{...}} with opaque continuation tokens.
#include "emulator/internal/store_call.h"
#include "emulator/json_text.h"
#include "emulator/object_model.h"
#include "platform/crypto/hex.h"
#include "platform/json/writer.h"

#include <fmt/format.h>

#include <set>

namespace emulator::internal {

namespace asio = boost::asio;
using platform::json::Writer;

namespace {

// Answers the two listing requests of a bucket, one over current objects and one over stored
// versions, as JSON pages. Both check the page size first, then hold the store mutex while they
// walk the sorted key map, fold keys that share their text up to a delimiter into common prefixes,
// and stop when the page is full. The object listing resumes from a hex token that token_for makes
// and resume_of reads back; the version listing resumes from a plain key marker and version
// marker. The constant is both the default page size and its ceiling.
constexpr std::int64_t kDefaultMaxKeys = 1000;

// Where a page ends: after a key ("K") or after every key under a common prefix ("P").
std::string token_for(char kind, const std::string& marker) {
  // Hex keeps any key bytes printable in a query value. Kind 'P' with marker "d/" gives "50642f",
  // kind 'K' with marker "a" gives "4b61".
  return platform::crypto::hex_lower(std::string(1, kind) + marker);
}

// The position a page starts from, filled from a token or, without one, from "start-after".
struct Resume {
  // Empty means the listing starts at the beginning.
  std::string marker;
  // True for a 'P' token: the marker is a common prefix, and the keys under it were already
  // answered as one entry.
  bool whole_prefix = false;
};

std::expected<Resume, StoreError> resume_of(std::string_view token) {
  auto bytes = platform::crypto::hex_decode(token);
  // The empty check must come before the first byte is read. Text that is not hex and an unknown
  // kind letter get the same error.
  if (!bytes || bytes->empty() || ((*bytes)[0] != 'K' && (*bytes)[0] != 'P'))
    return std::unexpected(invalid_argument("invalid continuation-token"));
  return Resume{std::string(bytes->begin() + 1, bytes->end()), (*bytes)[0] == 'P'};
}

bool after(const std::string& key, const Resume& r) {
  if (r.marker.empty()) return true;
  // Needed because "d/x" sorts after "d/": the plain comparison below would let the keys of a
  // finished group through, and the group would be listed again on the next page.
  if (r.whole_prefix && key.starts_with(r.marker)) return false;
  return key > r.marker;
}

// Stored names carry no header prefix; it is put back here for the answer. The value is null, not
// an empty array, when metadata was not asked for or the version has none.
void user_meta(Writer& w, const ObjectVersion& v, bool fetch) {
  (void)w.key("userMeta");
  if (!fetch || v.meta.empty()) {
    (void)w.null();
    return;
  }
  (void)w.begin_array();
  for (const auto& [name, value] : v.meta) {
    (void)w.begin_object();
    (void)w.key("key"), json_text(w, "x-kiv-meta-" + name);
    (void)w.key("value"), json_text(w, value);
    (void)w.end_object();
  }
  (void)w.end_array();
}

std::string listed_time(const ObjectVersion& v) {
  // http_date gets whole seconds. Rounding down keeps the listed time from lying after the real
  // one.
  return http_date(std::chrono::floor<std::chrono::seconds>(v.last_modified));
}

// An absent parameter gives 1000, 50 stays 50, 5000 is cut to 1000, and a negative number is an
// error.
std::expected<std::int64_t, StoreError> max_keys_of(const Call& call, std::string_view name) {
  auto n = query_number(call, name);
  if (!n) return std::unexpected(n.error());
  if (!*n) return kDefaultMaxKeys;
  if (**n < 0) return std::unexpected(invalid_argument(fmt::format("invalid {}", name)));
  return std::min<std::int64_t>(**n, kDefaultMaxKeys);
}

}  // namespace

asio::awaitable<ServerResponse> op_list_objects(Call& call) {
  const std::string prefix(call.get("prefix").value_or(""));
  const std::string delimiter =
      call.get("null-delimiter") == "true" ? std::string() : std::string(call.get("delimiter").value_or(""));
  const std::string start_after(call.get("start-after").value_or(""));
  const bool fetch_meta = call.get("fetch-meta") == "true";
  auto max_keys = max_keys_of(call, "max-keys");
  if (!max_keys) co_return error_response(call, max_keys.error());
  Resume resume{start_after, false};
  // A non-empty token replaces "start-after"; an empty one counts as absent.
  if (auto token = call.get("continuation-token"); token && !token->empty()) {
    auto r = resume_of(*token);
    if (!r) co_return error_response(call, r.error());
    resume = std::move(*r);
  }

  // From here to the return nothing is awaited, so the mutex is not held across a suspension, and
  // the pointers into the bucket stay valid.
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  std::string out;
  Writer w(out);
  (void)w.begin_object();
  (void)w.key("success"), (void)w.int64(1);
  (void)w.key("payload"), (void)w.begin_object();
  (void)w.key("startAfter"), json_text(w, start_after);
  (void)w.key("objects"), (void)w.begin_array();
  std::vector<std::string> prefixes;
  std::int64_t count = 0;
  bool truncated = false;
  std::string next;
  // Keys are sorted, so those with the prefix form one run: lower_bound finds its start and the
  // first key without the prefix ends the walk.
  for (auto it = b->objects.lower_bound(prefix); it != b->objects.end(); ++it) {
    const auto& key = it->first;
    if (!key.starts_with(prefix)) break;
    if (!after(key, resume)) continue;
    const ObjectVersion* v = it->second.current();
    if (!v) continue;
    std::string common;
    if (!delimiter.empty()) {
      // The search starts behind the prefix, so delimiters inside the prefix do not fold. With
      // prefix "a/" and delimiter "/", key "a/b/c" has its match at 3 and folds into "a/b/".
      const auto at = key.find(delimiter, prefix.size());
      if (at != std::string::npos) common = key.substr(0, at + delimiter.size());
    }
    // Keys of one group are neighbours in sorted order, so a comparison with the last prefix is
    // enough. This must stand before the page check: further keys of a group already counted must
    // not mark the page as truncated.
    if (!common.empty() && !prefixes.empty() && prefixes.back() == common) continue;
    // Reached only with one more entry in hand, so a listing that ends exactly at the page size is
    // not reported as truncated.
    if (count == *max_keys) {
      truncated = true;
      break;
    }
    ++count;
    if (!common.empty()) {
      prefixes.push_back(common);
      // After a folded entry the next page must skip the whole group, which a 'K' token could not
      // express.
      next = token_for('P', common);
      continue;
    }
    next = token_for('K', key);
    (void)w.begin_object();
    (void)w.key("key"), json_text(w, key);
    (void)w.key("lastModified"), (void)w.string(listed_time(*v));
    (void)w.key("etag"), json_text(w, v->etag);
    (void)w.key("size"), (void)w.uint64(v->data.size());
    (void)w.key("storageClass"), json_text(w, v->storage_class);
    (void)w.key("hashCrc64ecma"), (void)w.string(std::to_string(v->crc64));
    (void)w.key("hashCrc32c"), (void)w.string(std::to_string(v->crc32c));
    user_meta(w, *v, fetch_meta);
    (void)w.end_object();
  }
  (void)w.end_array();
  (void)w.key("commonPrefix");
  // Here an empty list is written as null, while the version listing writes an empty array.
  if (prefixes.empty()) {
    (void)w.null();
  } else {
    (void)w.begin_array();
    for (const auto& p : prefixes) json_text(w, p);
    (void)w.end_array();
  }
  (void)w.key("nextContinuationToken"), (void)w.string(truncated ? next : "");
  (void)w.key("keyCount"), (void)w.int64(count);
  (void)w.key("isTruncated"), (void)w.boolean(truncated);
  (void)w.end_object();
  (void)w.end_object();
  co_return json_response(200, std::move(out));
}

asio::awaitable<ServerResponse> op_list_versions(Call& call) {
  const std::string prefix(call.get("prefix").value_or(""));
  const std::string delimiter(call.get("delimiter").value_or(""));
  const std::string key_marker(call.get("key-marker").value_or(""));
  const std::string version_marker(call.get("version-id-marker").value_or(""));
  const bool fetch_meta = call.get("fetch-meta") == "true";
  auto max_keys = max_keys_of(call, "max-keys");
  if (!max_keys) co_return error_response(call, max_keys.error());

  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  std::string objects, markers;
  // Versions and delete markers come mixed out of one walk but belong to separate arrays of the
  // answer, so two writers fill two texts that are spliced in at the end.
  Writer ow(objects), mw(markers);
  (void)ow.begin_array();
  (void)mw.begin_array();
  std::vector<std::string> prefixes;
  std::int64_t count = 0;
  bool truncated = false;
  std::string next_key, next_version, last_key, last_version;
  // Starting at the larger of prefix and marker skips what earlier pages covered. The truncated
  // test ends this loop after the inner one has broken out on a full page.
  for (auto it = b->objects.lower_bound(std::max(prefix, key_marker)); it != b->objects.end() && !truncated; ++it) {
    const auto& key = it->first;
    if (!key.starts_with(prefix)) break;
    if (!key_marker.empty() && key < key_marker) continue;
    if (!delimiter.empty()) {
      const auto at = key.find(delimiter, prefix.size());
      if (at != std::string::npos) {
        std::string common = key.substr(0, at + delimiter.size());
        // A marker that lies in this group, such as "d/" left by the previous page, means the
        // group was already answered.
        if (!key_marker.empty() && key_marker.starts_with(common)) continue;
        if (!prefixes.empty() && prefixes.back() == common) continue;
        if (count == *max_keys) {
          truncated = true;
          break;
        }
        ++count;
        prefixes.push_back(common);
        last_key = common;
        // A group has no version, so a page that ends on one hands back an empty version marker.
        last_version.clear();
        continue;
      }
    }
    const auto& versions = it->second.versions;
    // Newest first; on the marker key only the versions after the marker.
    bool skipping = key == key_marker;
    // Without a version marker the marker key counts as finished, and the listing goes on with the
    // next key.
    if (skipping && version_marker.empty()) continue;
    // The newest version is at the back, so the walk runs in reverse. With versions 3, 2, 1 and a
    // page of two, the page ends at version 2; the next one passes 3 and 2 while skipping and
    // lists 1.
    for (auto vi = versions.rbegin(); vi != versions.rend(); ++vi) {
      if (skipping) {
        if (vi->version_id == version_marker) skipping = false;
        continue;
      }
      if (count == *max_keys) {
        truncated = true;
        break;
      }
      // Versions, delete markers and common prefixes share this one count.
      ++count;
      last_key = key;
      last_version = vi->version_id;
      // Decided by position, so a delete marker can be the latest entry too.
      const bool latest = vi == versions.rbegin();
      if (vi->delete_marker) {
        (void)mw.begin_object();
        (void)mw.key("key"), json_text(mw, key);
        (void)mw.key("versionId"), json_text(mw, vi->version_id);
        (void)mw.key("isLatest"), (void)mw.boolean(latest);
        (void)mw.key("lastModified"), (void)mw.string(listed_time(*vi));
        (void)mw.key("owner"), (void)mw.begin_object();
        (void)mw.key("ID"), (void)mw.string("emulator");
        (void)mw.end_object();
        (void)mw.end_object();
        continue;
      }
      (void)ow.begin_object();
      (void)ow.key("key"), json_text(ow, key);
      (void)ow.key("lastModified"), (void)ow.string(listed_time(*vi));
      (void)ow.key("etag"), json_text(ow, vi->etag);
      (void)ow.key("isLatest"), (void)ow.boolean(latest);
      (void)ow.key("size"), (void)ow.uint64(vi->data.size());
      (void)ow.key("storageClass"), json_text(ow, vi->storage_class);
      (void)ow.key("versionId"), json_text(ow, vi->version_id);
      (void)ow.key("deleteMarker"), (void)ow.boolean(false);
      (void)ow.key("hashCrc64ecma"), (void)ow.string(std::to_string(vi->crc64));
      user_meta(ow, *vi, fetch_meta);
      (void)ow.end_object();
    }
  }
  (void)ow.end_array();
  (void)mw.end_array();
  // The next markers stay empty on the last page.
  if (truncated) {
    next_key = last_key;
    next_version = last_version;
  }
  std::string out;
  Writer w(out);
  (void)w.begin_object();
  (void)w.key("success"), (void)w.int64(1);
  (void)w.key("payload"), (void)w.begin_object();
  (void)w.key("startAfter"), json_text(w, key_marker);
  (void)w.key("startAfterVersionId"), json_text(w, version_marker);
  (void)w.key("commonPrefix"), (void)w.begin_array();
  for (const auto& p : prefixes) json_text(w, p);
  (void)w.end_array();
  // The finished array is appended past the writer, so its comma and name are written by hand. The
  // writer has already put a member into this object and separates the following key itself.
  out += ",\"objects\":" + objects;
  (void)w.key("delimiter"), json_text(w, delimiter);
  (void)w.key("encodingType"), (void)w.string("");
  (void)w.key("isTruncated"), (void)w.boolean(truncated);
  (void)w.key("keyMarker"), json_text(w, key_marker);
  (void)w.key("maxKeys"), (void)w.int64(*max_keys);
  (void)w.key("nextKeyMarker"), json_text(w, next_key);
  (void)w.key("nextVersionIdMarker"), json_text(w, next_version);
  (void)w.key("prefix"), json_text(w, prefix);
  (void)w.key("versionIdMarker"), json_text(w, version_marker);
  out += ",\"deleteMarkers\":" + markers;
  // The last member was spliced in as text, so the payload and the envelope are closed by hand as
  // well.
  out += "}}";
  co_return json_response(200, std::move(out));
}

}  // namespace emulator::internal
