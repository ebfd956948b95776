// Object operations: read, write, append, modify, copy, delete, status,
// rename, metadata, tags, symbolic links and the batch delete.
#include "emulator/call.h"
#include "emulator/json_text.h"
#include "emulator/object_data.h"
#include "emulator/object_model.h"
#include "platform/crc/crc32c.h"
#include "platform/crc/crc64.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/time/clock.h"
#include "platform/url/percent.h"

#include <fmt/format.h>

#include <charconv>

namespace emulator {

namespace asio = boost::asio;
using platform::bytes::Bytes;

namespace {

// Missing, empty and malformed values all give nullopt, so callers can't tell them apart. The end
// pointer must reach the end of the text: "12" gives 12, but "12x" is refused. A minus sign is
// accepted, so callers for which a negative makes no sense must check for it themselves.
std::optional<std::int64_t> query_int(const Call& call, std::string_view name) {
  auto v = call.target.get(name);
  if (!v) return std::nullopt;
  std::int64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  if (v->empty() || r.ec != std::errc{} || r.ptr != v->data() + v->size()) return std::nullopt;
  return n;
}

ServiceError memory_full() {
  return ServiceError{507, "InsufficientStorage", "the emulator's memory limit is reached", ""};
}

ServiceError conflict(std::string code, std::string message, std::string ec) {
  return ServiceError{409, std::move(code), std::move(message), std::move(ec)};
}

// Only the exact text "true" counts; a missing parameter, "1" or "True" all mean false.
bool recursive_flag(const Call& call) {
  return call.target.get("recursive").value_or("") == "true";
}

// Relies on the map being sorted by key: everything under a prefix is contiguous, so the scan
// stops at the first key without it. `dir` must end in '/', or "ab" would also match "abc".
// upper_bound skips the directory's own key, and a key without a current version doesn't count as
// a child.
bool has_children(const Bucket& b, const std::string& dir) {
  auto it = b.objects.upper_bound(dir);
  for (; it != b.objects.end() && it->first.starts_with(dir); ++it)
    if (it->second.current()) return true;
  return false;
}

// The object a symbolic link points to, at most one level deep.
const ObjectVersion* resolve_symlink(Store& store, const Bucket& bucket,
                                     const ObjectVersion& link) {
  // A link with no bucket of its own points into the bucket that holds the link.
  const Bucket* target_bucket = &bucket;
  if (!link.symlink_bucket.empty()) target_bucket = find_bucket(store, link.symlink_bucket);
  if (!target_bucket) return nullptr;
  // The target is kept percent-encoded, so it is decoded before the lookup.
  const auto* v = find_current(*target_bucket, platform::url::percent_decode(link.symlink_target));
  // A link to another link gives null, which rules out chains and endless loops; the caller treats
  // that like a missing target.
  return v && v->object_type != "Symlink" ? v : nullptr;
}

// Deletes `key` following the bucket's rules; an error for a non-empty hns
// directory without `recursive`.
std::optional<ServiceError> delete_one(Store& store, Bucket& b, const std::string& key,
                                       std::string_view version_id, bool recursive,
                                       std::string* version_out, bool* marker_out) {
  // Receives the stored key that matched. From here on it is used in place of `key`, because the
  // trailing '/' that marks a directory is looked for on it.
  std::string found;
  const ObjectVersion* v = find_current(b, key, &found);
  // Naming a version removes just that version for good: no delete marker is written and the
  // directory rules below are skipped. The value "null" is handled as if no version had been
  // given.
  if (!version_id.empty() && version_id != "null") {
    auto it = b.objects.find(key);
    // Deleting something that isn't there succeeds. An unknown version of an existing key ends the
    // same way, with both outputs left untouched.
    if (it == b.objects.end()) return std::nullopt;
    auto& versions = it->second.versions;
    for (auto vi = versions.begin(); vi != versions.end(); ++vi) {
      if (vi->version_id == version_id) {
        // The byte count and both outputs are taken from the version before erase(), which
        // destroys it and invalidates `vi`. That is also why the loop must break straight
        // afterwards.
        store.bytes_in_memory -= vi->data.size();
        *marker_out = vi->delete_marker;
        *version_out = vi->version_id;
        versions.erase(vi);
        break;
      }
    }
    // A key whose last version has gone leaves the map, so no entry with an empty version list
    // stays behind.
    if (versions.empty()) b.objects.erase(it);
    return std::nullopt;
  }
  if (!v) {
    // In a flat bucket a folder may exist only as a prefix of other keys. With `recursive` the
    // work goes on with the key as given, so that "a/" can still remove "a/b" when no object "a/"
    // exists.
    if (b.hns() || !recursive) return std::nullopt;
    found = key;
  }
  const bool dir = !found.empty() && found.back() == '/';
  // In a flat bucket without `recursive`, a key ending in '/' is an ordinary object and is deleted
  // alone, whatever lies below it.
  if (dir && (b.hns() || recursive)) {
    if (has_children(b, found)) {
      if (!recursive)
        return conflict("DirectoryNotEmpty", "the directory is not empty", "0017-00000007");
      // Keys are collected first because erase_key changes the map that the iterator walks. The
      // directory's own key isn't among them; it is dealt with after this block.
      std::vector<std::string> doomed;
      for (auto it = b.objects.upper_bound(found);
           it != b.objects.end() && it->first.starts_with(found); ++it)
        doomed.push_back(it->first);
      for (const auto& k : doomed) erase_key(store, b, k);
    }
  }
  // The folder was only a prefix, so once its children are gone there is no object of its own to
  // delete.
  if (!v) return std::nullopt;
  // With versioning on, the older versions stay and a marker is added at the end of the list. Its
  // id is copied to the caller before the marker is moved away.
  if (b.versioning) {
    ObjectVersion marker;
    marker.delete_marker = true;
    marker.last_modified = platform::time::now_utc();
    marker.version_id = store.new_id();
    *version_out = marker.version_id;
    *marker_out = true;
    b.objects[found].versions.push_back(std::move(marker));
  } else {
    erase_key(store, b, found);
  }
  return std::nullopt;
}

}  // namespace

// Serves GET and HEAD through one path, so both compute the same status and headers; `head` leaves
// out the response overrides and the body stream. The store lock is held throughout, and nothing
// is awaited under it.
asio::awaitable<ServerResponse> op_get_object(Call& call, bool head) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  const auto version_id = call.target.get("versionId").value_or("");
  std::string found = call.key;
  const ObjectVersion* v = version_id.empty() ? find_current(*b, call.key, &found)
                                              : find_version(*b, call.key, version_id);
  if (!v) co_return error_response(call, no_such_key(call));
  // A delete marker answers like a missing key, but the extra headers tell the client that a
  // marker is there and which version it is.
  if (v->delete_marker) {
    ServiceError e = no_such_key(call);
    e.headers.emplace_back("x-kiv-delete-marker", "true");
    e.headers.emplace_back("x-kiv-version-id", v->version_id);
    co_return error_response(call, e);
  }
  // `v` is the version asked for and `data_version` the one whose bytes and headers are served.
  // They differ only for a symbolic link, and a link that can't be resolved answers as a missing
  // key.
  const ObjectVersion* data_version = v;
  if (v->object_type == "Symlink") {
    data_version = resolve_symlink(call.store(), *b, *v);
    if (!data_version) co_return error_response(call, no_such_key(call));
  }
  // For a link, the conditions are tested against the target, not against the link itself.
  if (auto e = check_read_conditions(call, *data_version, false))
    co_return error_response(call, *e);

  Content content = data_version->data;
  // An unfinished upload's part.
  if (auto upload_id = call.target.get("uploadId")) {
    auto it = b->uploads.find(std::string(*upload_id));
    const auto part = query_int(call, "partNumber");
    // The upload must belong to this key as well as exist. A missing or malformed part number gets
    // the same answer as an unknown upload, while a well-formed number with no such part is an
    // invalid argument.
    if (it == b->uploads.end() || it->second.key != call.key || !part)
      co_return error_response(
          call, ServiceError{404, "NoSuchUpload", "the specified upload does not exist",
                             "0019-00000001"});
    auto pit = it->second.parts.find(*part);
    if (pit == it->second.parts.end())
      co_return error_response(call, invalid_argument("no such part"));
    content = pit->second.data;
  }
  ServerResponse r;
  r.status = 200;
  add_object_headers(r.headers, *data_version, found);
  if (data_version != v) {
    r.headers.emplace_back("x-kiv-symlink-target-size", std::to_string(data_version->data.size()));
  }
  // Response overrides of a GET.
  if (!head) {
    constexpr std::pair<std::string_view, std::string_view> overrides[] = {
        {"response-cache-control", "Cache-Control"},
        {"response-content-disposition", "Content-Disposition"},
        {"response-content-encoding", "Content-Encoding"},
        {"response-content-language", "Content-Language"},
        {"response-content-type", "Content-Type"},
        {"response-expires", "Expires"}};
    for (const auto& [q, h] : overrides) {
      if (auto value = call.target.get(q)) {
        // The existing header is removed first, ignoring case, so the response never carries both
        // the stored value and the override.
        std::erase_if(r.headers,
                      [&](const auto& p) { return platform::http::iequals(p.first, h); });
        r.headers.emplace_back(std::string(h), std::string(*value));
      }
    }
  }
  // The size comes from `content`, not from the object, so ranges and Content-Length also fit when
  // a part has replaced the object's bytes.
  const std::uint64_t size = content.size();
  std::uint64_t first = 0, length = size;
  if (auto range_text = call.header("range")) {
    // There are two levels of result: an error ends the request, while an empty optional leaves
    // the whole content with status 200. For 10 bytes and a range from 2 to 5, first is 2, length
    // is 5 - 2 + 1 = 4, the status is 206 and the header reads "bytes 2-5/10".
    auto range = parse_range(*range_text, size);
    if (!range) co_return error_response(call, range.error());
    if (*range) {
      first = (*range)->first;
      length = (*range)->last - first + 1;
      r.status = 206;
      r.headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", first, (*range)->last, size));
    }
  }
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Content-Length", std::to_string(length));
  if (!head) r.stream = make_content_stream(content.slice(first, length), call.body_shape);
  co_return r;
}

// The body is read and its MD5 checked before the lock is taken. Awaiting with the mutex held
// would block every other request on the store, and the coroutine might resume on a thread that
// doesn't own the lock.
asio::awaitable<ServerResponse> op_put_object(Call& call) {
  auto body = co_await read_object_data(call);
  if (!body) co_return error_response(call, body.error());
  if (auto e = check_content_md5(call, body->view())) co_return error_response(call, *e);
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  if (!memory_allows(call.store(), call.config(), body->size()))
    co_return error_response(call, memory_full());
  const ObjectVersion* current = find_current(*b, call.key);
  // In an hns bucket the lookup can return a directory for a key written without its final '/'.
  // Storing a file there would give one name to both a file and a directory.
  if (b->hns() && current && current->is_dir && call.key.back() != '/')
    co_return error_response(
        call, conflict("FileAlreadyExists", "a directory exists at this key", "0017-00000004"));
  // The conditions are tested under the same lock that covers the store below, so no other write
  // can slip in between the test and the change.
  if (auto e = check_write_conditions(call, current)) co_return error_response(call, *e);
  ObjectVersion v;
  if (auto m = metadata_from_request(call, v); !m) co_return error_response(call, m.error());
  v.last_modified = platform::time::now_utc();
  set_data(v, Content::of(std::move(*body)));
  // `stored` refers to the version inside the store, so the response headers must be built while
  // the lock is still held.
  const auto& stored = store_version(call.store(), *b, call.key, std::move(v));
  ServerResponse r;
  r.headers.emplace_back("ETag", stored.etag);
  r.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(stored.crc64));
  r.headers.emplace_back("x-kiv-hash-crc32c", std::to_string(stored.crc32c));
  if (!stored.version_id.empty()) r.headers.emplace_back("x-kiv-version-id", stored.version_id);
  add_encryption_headers(r.headers, stored);
  co_return r;
}

// Adds bytes to the end of an appendable object and creates it on the first append. The client
// must name the current length as the offset, so a repeated or out-of-order append is refused
// instead of being written twice.
asio::awaitable<ServerResponse> op_append_object(Call& call) {
  const auto offset = query_int(call, "offset");
  if (!offset || *offset < 0)
    co_return error_response(call, invalid_argument("invalid append offset"));
  auto body = co_await read_object_data(call);
  if (!body) co_return error_response(call, body.error());
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  if (!memory_allows(call.store(), call.config(), body->size()))
    co_return error_response(call, memory_full());
  const ObjectVersion* current = find_current(*b, call.key);
  if (current && current->object_type != "Appendable")
    co_return error_response(
        call, conflict("ObjectNotAppendable", "the object is not appendable", "0017-00000008"));
  // A missing object counts as length 0, so the first append must use offset 0. With 100 bytes
  // stored, offset 100 is accepted, while 90 gets a 409 that carries 100 as the next offset, along
  // with the current CRC, so the client can resume.
  const std::uint64_t size = current ? current->data.size() : 0;
  if (static_cast<std::uint64_t>(*offset) != size) {
    ServiceError e = conflict("PositionNotEqualToLength", "the offset is not the object's length",
                              "0017-00000009");
    e.headers.emplace_back("x-kiv-next-append-offset", std::to_string(size));
    e.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(current ? current->crc64 : 0));
    co_return error_response(call, e);
  }
  if (auto e = check_write_conditions(call, current)) co_return error_response(call, *e);
  ObjectVersion v;
  // Later appends start from a copy of the current version and keep its metadata; the request's
  // own metadata is read only when the object is created. The id is cleared so the new version
  // doesn't carry the old one's.
  if (current) {
    v = *current;
    v.version_id.clear();
  } else if (auto m = metadata_from_request(call, v); !m) {
    co_return error_response(call, m.error());
  }
  v.object_type = "Appendable";
  v.last_modified = platform::time::now_utc();
  Bytes data = std::move(*body);
  // The CRCs go on from the previous ones over the new bytes only.
  v.crc64 = platform::crc::crc64(data.span(), v.crc64);
  v.crc32c = platform::crc::crc32c(data.span(), v.crc32c);
  v.data = v.data.appended(data);
  // The ETag is built from the CRC and the full new length, so it has to come after both have been
  // updated.
  v.etag = etag_for(v.crc64, v.data.size());
  const auto& stored = store_version(call.store(), *b, call.key, std::move(v));
  ServerResponse r;
  r.headers.emplace_back("ETag", stored.etag);
  r.headers.emplace_back("x-kiv-next-append-offset", std::to_string(stored.data.size()));
  r.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(stored.crc64));
  if (!stored.version_id.empty()) r.headers.emplace_back("x-kiv-version-id", stored.version_id);
  co_return r;
}

// Writes the body over an existing object from the given offset. Unlike an append it never creates
// the object, and it works on any type except directories and symbolic links.
asio::awaitable<ServerResponse> op_modify_object(Call& call) {
  const auto offset = query_int(call, "offset");
  if (!offset || *offset < 0)
    co_return error_response(call, invalid_argument("invalid modify offset"));
  auto body = co_await read_object_data(call);
  if (!body) co_return error_response(call, body.error());
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  if (!memory_allows(call.store(), call.config(), body->size()))
    co_return error_response(call, memory_full());
  const ObjectVersion* current = find_current(*b, call.key);
  if (!current) co_return error_response(call, no_such_key(call));
  if (current->is_dir || current->object_type == "Symlink")
    co_return error_response(
        call, conflict("ObjectNotModifiable", "the object cannot be modified", "0017-00000008"));
  // An offset equal to the length is allowed and continues right at the end; anything beyond it
  // would leave a gap with no defined bytes.
  if (static_cast<std::uint64_t>(*offset) > current->data.size()) {
    ServiceError e = conflict("InvalidModifyOffset", "the offset is beyond the object's length",
                              "0017-00000009");
    e.headers.emplace_back("x-kiv-next-modify-offset", std::to_string(current->data.size()));
    co_return error_response(call, e);
  }
  // Tested after the existence check, so a missing object answers 404 rather than 412. "*" accepts
  // whatever version is there.
  if (auto m = call.header("if-match"); m && *m != current->etag && *m != "*")
    co_return error_response(
        call, ServiceError{412, "PreconditionFailed", "the If-Match condition did not hold",
                           "0017-00000010"});
  ObjectVersion v = *current;
  v.version_id.clear();
  v.last_modified = platform::time::now_utc();
  // The length is saved now because the body is moved away on the next line, and the response
  // still needs it.
  const auto length = body->size();
  set_data(v, current->data.overwritten(static_cast<std::uint64_t>(*offset), std::move(*body)));
  const auto& stored = store_version(call.store(), *b, call.key, std::move(v));
  ServerResponse r;
  r.headers.emplace_back("ETag", stored.etag);
  // This is the end of the written bytes, not the object's length: 3 bytes written at offset 2 of
  // a 10-byte object give 5.
  r.headers.emplace_back("x-kiv-next-modify-offset",
                         std::to_string(*offset + static_cast<std::int64_t>(length)));
  r.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(stored.crc64));
  co_return r;
}

asio::awaitable<ServerResponse> op_copy_object(Call& call) {
  std::string source = call.header_or("x-kiv-copy-source");
  std::string version_id;
  // The version is cut off and the bucket split from the key before anything is decoded, so an
  // encoded '?' or '/' in the key isn't taken for a separator. "/bkt/a%20b?versionId=v7" gives
  // version "v7", bucket "bkt" and key "a b"; 11 is the length of "?versionId=".
  if (auto q = source.find("?versionId="); q != std::string::npos) {
    version_id = source.substr(q + 11);
    source.resize(q);
  }
  if (!source.empty() && source.front() == '/') source.erase(0, 1);
  const auto slash = source.find('/');
  // Refuses a source with no slash, an empty bucket name or an empty key.
  if (slash == std::string::npos || slash == 0 || slash + 1 == source.size())
    co_return error_response(call, invalid_argument("invalid x-kiv-copy-source"));
  const std::string src_bucket = source.substr(0, slash);
  const std::string src_key = platform::url::percent_decode(source.substr(slash + 1));

  std::lock_guard lock(call.store().mutex);
  Bucket* sb = find_bucket(call.store(), src_bucket);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b || !sb) co_return error_response(call, no_such_bucket(call));
  const ObjectVersion* src = find_version(*sb, src_key, version_id);
  if (!src || src->delete_marker) co_return error_response(call, no_such_key(call));
  // Two sets of conditions apply: these are tested against the source, and the write conditions
  // further down against whatever is now at the destination.
  if (auto e = check_read_conditions(call, *src, true)) co_return error_response(call, *e);
  if (!memory_allows(call.store(), call.config(), src->data.size()))
    co_return error_response(call, memory_full());
  if (auto e = check_write_conditions(call, find_current(*b, call.key)))
    co_return error_response(call, *e);
  // The new version starts as a full copy of the source, data and type included; the directives
  // below only replace parts of its metadata.
  ObjectVersion v = *src;
  v.version_id.clear();
  v.last_modified = platform::time::now_utc();
  const std::string directive = call.header_or("x-kiv-metadata-directive", "COPY");
  // REPLACE drops the source's headers and metadata as a whole, including entries the request
  // doesn't mention.
  if (directive == "REPLACE") {
    ObjectVersion fresh;
    if (auto m = metadata_from_request(call, fresh); !m) co_return error_response(call, m.error());
    v.http_headers = fresh.http_headers;
    v.meta = fresh.meta;
    v.storage_class = fresh.storage_class;
  } else if (directive == "REPLACE_NEW") {
    // REPLACE_NEW merges instead: source metadata a=1, b=2 with b=3, c=4 in the request ends as
    // a=1, b=3, c=4. The storage class stays that of the source.
    ObjectVersion fresh;
    if (auto m = metadata_from_request(call, fresh); !m) co_return error_response(call, m.error());
    for (const auto& [n, value] : fresh.http_headers) {
      std::erase_if(v.http_headers, [&](const auto& p) { return p.first == n; });
      v.http_headers.emplace_back(n, value);
    }
    for (const auto& [n, value] : fresh.meta) v.meta[n] = value;
  } else if (directive != "COPY") {
    co_return error_response(call, invalid_argument("invalid x-kiv-metadata-directive"));
  }
  // Tags follow their own directive, whatever happens to the metadata. They are replaced only if
  // the request both carries tags and says REPLACE; otherwise the source's tags are kept.
  if (call.header("x-kiv-tagging") &&
      call.header_or("x-kiv-tagging-directive", "COPY") == "REPLACE") {
    ObjectVersion fresh;
    if (auto m = metadata_from_request(call, fresh); !m) co_return error_response(call, m.error());
    v.tags = fresh.tags;
  }
  // Copied before the store is changed: `src` points into it, and when an object is copied onto
  // itself store_version may invalidate that pointer.
  const std::string src_version = src->version_id;
  const auto& stored = store_version(call.store(), *b, call.key, std::move(v));
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  (void)w.key("ETag"), json_text(w, stored.etag);
  (void)w.key("LastModified"), json_text(w, iso_date(stored.last_modified));
  (void)w.end_object();
  auto r = json_response(200, std::move(out));
  r.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(stored.crc64));
  if (!src_version.empty()) r.headers.emplace_back("x-kiv-copy-source-version-id", src_version);
  if (!stored.version_id.empty()) r.headers.emplace_back("x-kiv-version-id", stored.version_id);
  co_return r;
}

asio::awaitable<ServerResponse> op_delete_object(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  // The condition is tested against the current version even when the request names another one to
  // delete. Without a current version it fails, even for "*".
  if (auto m = call.header("if-match")) {
    const auto* v = find_current(*b, call.key);
    if (!v || (*m != v->etag && *m != "*"))
      co_return error_response(
          call, ServiceError{412, "PreconditionFailed", "the If-Match condition did not hold",
                             "0017-00000010"});
  }
  std::string version;
  bool marker = false;
  // When a version was named, `marker` tells whether the removed version was a delete marker;
  // otherwise it tells that a new marker was written. A key that doesn't exist also ends in 204,
  // since delete_one reports no error for it.
  if (auto e = delete_one(call.store(), *b, call.key, call.target.get("versionId").value_or(""),
                          recursive_flag(call), &version, &marker))
    co_return error_response(call, *e);
  ServerResponse r;
  r.status = 204;
  if (!version.empty()) r.headers.emplace_back("x-kiv-version-id", version);
  if (marker) r.headers.emplace_back("x-kiv-delete-marker", "true");
  co_return r;
}

asio::awaitable<ServerResponse> op_get_file_status(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  std::string found;
  // The key itself, its directory marker, or else the first object under it:
  // a folder without a marker answers for the first of its objects.
  const bool folder_key = call.key.empty() || call.key.back() == '/';
  const ObjectVersion* v = find_current(*b, call.key, &found);
  if (!v && !folder_key) v = find_current(*b, call.key + "/", &found);
  // With only "a/b.txt" stored, a request for "a" tries "a", then "a/", then the first object
  // under "a/", and reports "a/b.txt" as its Key. Adding the '/' keeps "ab.txt" from answering for
  // "a".
  if (!v) v = first_current_under(*b, folder_key ? call.key : call.key + "/", &found);
  if (!v) co_return error_response(call, no_such_key(call));
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  (void)w.key("Key"), json_text(w, found);
  (void)w.key("Size"), (void)w.uint64(v->data.size());
  (void)w.key("LastModified"), json_text(w, iso_date(v->last_modified));
  (void)w.key("CRC32"), json_text(w, std::to_string(v->crc32c));
  (void)w.key("CRC64"), json_text(w, std::to_string(v->crc64));
  (void)w.key("ETag"), json_text(w, v->etag);
  (void)w.key("Type"), json_text(w, v->object_type);
  (void)w.end_object();
  co_return json_response(200, std::move(out));
}

asio::awaitable<ServerResponse> op_rename_object(Call& call) {
  const std::string new_key(call.target.get("name").value_or(""));
  if (new_key.empty()) co_return error_response(call, invalid_argument("empty new key"));
  std::lock_guard lock(call.store().mutex);
  Store& store = call.store();
  Bucket* b = find_bucket(store, call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  std::string found;
  const ObjectVersion* src = find_current(*b, call.key, &found);
  if (!src) co_return error_response(call, no_such_key(call));
  const bool dir = found.back() == '/';
  std::string dest = new_key;
  // A directory stays a directory: renaming "a/" to "b" makes the destination "b/".
  if (dir && dest.back() != '/') dest += '/';
  // Renaming to the same key succeeds at once. It has to come before the overwrite check, which
  // would find the source itself at the destination.
  if (dest == found) co_return empty_response(200);
  // Moving "a/" to "a/b/" would place the new keys below the very prefix that is being emptied.
  if (dir && dest.starts_with(found))
    co_return error_response(call, invalid_argument("cannot rename a directory into itself"));
  if (const ObjectVersion* existing = find_current(*b, dest)) {
    if (call.header_or("x-kiv-forbid-overwrite") == "true")
      co_return error_response(
          call, conflict("FileAlreadyExists", "the destination exists", "0017-00000004"));
    // An existing directory may be replaced only while it is empty, or the moved keys would mix
    // with its children.
    if (existing->is_dir && has_children(*b, dest.back() == '/' ? dest : dest + "/"))
      co_return error_response(
          call,
          conflict("DirectoryNotEmpty", "the destination directory is not empty", "0017-00000007"));
  }
  if (b->hns()) {
    // The search starts one character before the last, so a directory's own trailing slash isn't
    // mistaken for its parent's. Both "x/y" and "x/y/" give the parent "x/", while a top-level
    // name such as "y/" finds no slash and needs no parent.
    const auto slash = dest.find_last_of('/', dest.size() >= 2 ? dest.size() - 2 : 0);
    if (slash != std::string::npos && slash + 1 < dest.size()) {
      const std::string parent = dest.substr(0, slash + 1);
      if (!find_current(*b, parent) && call.header_or("x-kiv-recursive-mkdir") != "true")
        co_return error_response(
            call,
            ServiceError{404, "NoSuchParent", "the destination's parent directory does not exist",
                         "0017-00000005"});
    }
  }
  // Move the key and, for a directory, everything below it.
  std::vector<std::pair<std::string, std::string>> moves{{found, dest}};
  // The list is complete before anything moves, because the loop below changes the map. Renaming
  // "a/" to "b/" turns "a/c/d" into "b/c/d".
  if (dir)
    for (auto it = b->objects.upper_bound(found);
         it != b->objects.end() && it->first.starts_with(found); ++it)
      moves.emplace_back(it->first, dest + it->first.substr(found.size()));
  // The key itself comes first in the list, so a directory is stored before its children.
  for (const auto& [from, to] : moves) {
    auto it = b->objects.find(from);
    if (it == b->objects.end() || !it->second.current()) continue;
    // Taken by value, since erase_key destroys the entry it comes from. Only the current version
    // moves; older ones go with the source key.
    ObjectVersion v = *it->second.current();
    v.version_id.clear();
    erase_key(store, *b, from);
    erase_key(store, *b, to);
    store_version(store, *b, to, std::move(v));
  }
  co_return empty_response(200);
}

asio::awaitable<ServerResponse> op_delete_multi(Call& call) {
  // The document may be at most 4 << 20 bytes, which is 4 MiB.
  auto body = co_await read_body(call, 4 << 20);
  if (!body) co_return error_response(call, body.error());
  if (auto e = check_content_md5(call, *body)) co_return error_response(call, *e);
  auto doc = platform::json::parse(*body);
  // A document that doesn't parse leaves a null pointer here, so bad JSON, a missing "Objects" and
  // a non-array all end in the same error.
  const platform::json::Value* objects = doc ? doc->find("Objects") : nullptr;
  if (!objects || !objects->as_array())
    co_return error_response(
        call,
        ServiceError{400, "MalformedJSON", "the delete document is not valid", "0005-00000003"});
  if (objects->as_array()->empty() || objects->as_array()->size() > 1000)
    co_return error_response(
        call, ServiceError{400, "MalformedJSON", "a batch holds 1 to 1000 keys", "0005-00000003"});
  // Quiet leaves out the successes only; errors are still reported. A value that isn't a boolean
  // is ignored.
  bool quiet = false;
  if (const auto* q = doc->find("Quiet")) {
    if (const auto* flag = std::get_if<bool>(&q->data)) quiet = *flag;
  }
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  // Successes and errors turn up in mixed order, but each needs an unbroken array, so they are
  // written to two buffers and joined at the end.
  std::string out;
  platform::json::Writer w(out);
  std::string errors;
  platform::json::Writer ew(errors);
  (void)w.begin_object(), (void)w.key("Deleted"), (void)w.begin_array();
  (void)ew.begin_array();
  // Each item succeeds or fails on its own, and a failure doesn't stop or undo the others. The
  // lock covers the whole batch, so no other request sees it half done.
  for (const auto& item : *objects->as_array()) {
    const auto* k = item.find("Key");
    const auto* vid = item.find("VersionId");
    // A missing key or one that isn't a string becomes empty and is reported as an error for this
    // item, not for the batch.
    const std::string key = k && k->as_string() ? *k->as_string() : "";
    const std::string version = vid && vid->as_string() ? *vid->as_string() : "";
    std::optional<ServiceError> e;
    std::string deleted_version;
    bool marker = false;
    if (key.empty())
      e = invalid_argument("empty key");
    else
      e = delete_one(call.store(), *b, key, version, recursive_flag(call), &deleted_version,
                     &marker);
    if (e) {
      (void)ew.begin_object();
      (void)ew.key("Key"), json_text(ew, key);
      (void)ew.key("VersionId"), json_text(ew, version);
      (void)ew.key("Code"), json_text(ew, e->code);
      (void)ew.key("Message"), json_text(ew, e->message);
      (void)ew.end_object();
    } else if (!quiet) {
      (void)w.begin_object();
      (void)w.key("Key"), json_text(w, key);
      if (!version.empty()) (void)w.key("VersionId"), json_text(w, version);
      // The marker's version id is reported separately from "VersionId", which only repeats what
      // the client sent.
      if (marker) {
        (void)w.key("DeleteMarker"), (void)w.boolean(true);
        (void)w.key("DeleteMarkerVersionId"), json_text(w, deleted_version);
      }
      (void)w.end_object();
    }
  }
  (void)ew.end_array();
  (void)w.end_array();
  // `w` has closed its array but not the outer object, so the error array and the final brace are
  // added by hand. With nothing to report the text is {"Deleted":[],"Error":[]}. The writer must
  // not be used after this point.
  out += ",\"Error\":" + errors + "}";
  co_return json_response(200, std::move(out));
}

}  // namespace emulator
