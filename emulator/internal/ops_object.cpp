// Bucket head, object reads and writes, copies, deletes, metadata updates,
// tags and the token-for-key exchange of the internal object store.
#include "emulator/internal/object_rules.h"
#include "emulator/internal/store_call.h"
#include "emulator/json_text.h"
#include "emulator/object_model.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/hex.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/time/rfc3339.h"
#include "platform/url/percent.h"

#include <fmt/format.h>

#include <array>
#include <random>

namespace emulator::internal {

namespace asio = boost::asio;
using platform::bytes::Bytes;

namespace {

// Serves the requests on a bucket and its single objects: head, read, write, append, copy, delete,
// metadata, tags and an exchange of an identity token for a key pair. Handlers that take a body
// read and check it before they lock the store mutex, then look up the bucket and the version,
// test the conditions and change the store under that one lock. Writes build a complete
// ObjectVersion and hand it to store_version, while metadata and tag updates edit the version that
// find_mutable returns. The constant limits the body of a tag request.
constexpr std::uint64_t kTagBodyLimit = 1 << 20;

// The answer for a version that is a delete marker or missing.
StoreError missing_version(const ObjectVersion* v) {
  // Takes null as well. For a delete marker the plain error gains headers that tell the client the
  // key is hidden by a marker, and by which version.
  StoreError e = no_such_key();
  if (v && v->delete_marker) {
    e.headers.emplace_back("x-kiv-delete-marker", "true");
    if (!v->version_id.empty()) e.headers.emplace_back("x-kiv-version-id", v->version_id);
  }
  return e;
}

// Gives write access to a version in place: the newest one for an empty id, otherwise the one with
// that id. Delete markers count as missing in both cases. The caller must hold the store mutex for
// as long as it uses the pointer.
ObjectVersion* find_mutable(Bucket& b, const std::string& key, std::string_view version_id) {
  auto it = b.objects.find(key);
  // The test for an empty list protects the back() call below.
  if (it == b.objects.end() || it->second.versions.empty()) return nullptr;
  auto& versions = it->second.versions;
  // The newest version is at the back. If it is a delete marker, the search does not fall back to
  // an older version.
  if (version_id.empty()) return versions.back().delete_marker ? nullptr : &versions.back();
  for (auto& v : versions)
    if (v.version_id == version_id && !v.delete_marker) return &v;
  return nullptr;
}

void add_write_headers(ServerResponse& r, const ObjectVersion& v) {
  r.headers.emplace_back("ETag", v.etag);
  r.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(v.crc64));
  r.headers.emplace_back("x-kiv-hash-crc32c", std::to_string(v.crc32c));
  // An object without a version id gets no version header.
  if (!v.version_id.empty()) r.headers.emplace_back("x-kiv-version-id", v.version_id);
}

// "x-kiv-copy-source": "/bucket/key[?versionId=v]" with the key percent-encoded,
// the whole text percent-encoded once more.
struct CopySource {
  std::string bucket;
  std::string key;
  // Empty means the current version, also when the query is "versionId=" with nothing behind it.
  std::string version_id;
};

// Decodes the text once, splits off the query, then decodes the key a second time. The order
// matters: for key "a?b" the text after the first pass is "/b/a%3Fb", so no query is found, and
// the second pass restores the question mark.
std::expected<CopySource, StoreError> parse_copy_source(std::string_view header) {
  const std::string text = platform::url::percent_decode(header);
  std::string_view rest = text;
  CopySource out;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const auto query = rest.substr(q + 1);
    if (!query.starts_with("versionId="))
      return std::unexpected(invalid_argument("x-kiv-copy-source has an unknown query"));
    // Skips the 10 characters of "versionId=".
    out.version_id = std::string(query.substr(10));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) return std::unexpected(invalid_argument("x-kiv-copy-source must begin with /"));
  rest.remove_prefix(1);
  const auto slash = rest.find('/');
  // A slash at 0 means an empty bucket name.
  if (slash == std::string_view::npos || slash == 0)
    return std::unexpected(invalid_argument("x-kiv-copy-source names no key"));
  out.bucket = std::string(rest.substr(0, slash));
  out.key = platform::url::percent_decode(rest.substr(slash + 1));
  // Catches "/bucket/", which has its second slash but nothing after it.
  if (out.key.empty()) return std::unexpected(invalid_argument("x-kiv-copy-source names no key"));
  return out;
}

// Writes the tags in stored order as {"tagSet":{"tags":[...]}}. Without tags the array is there
// but empty. read_tag_document accepts this form, so an answer can be sent back as a request.
std::string tag_document(const TextPairs& tags) {
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  (void)w.key("tagSet"), (void)w.begin_object();
  (void)w.key("tags"), (void)w.begin_array();
  for (const auto& [k, v] : tags) {
    (void)w.begin_object();
    (void)w.key("key"), json_text(w, k);
    (void)w.key("value"), json_text(w, v);
    (void)w.end_object();
  }
  (void)w.end_array();
  (void)w.end_object();
  (void)w.end_object();
  return out;
}

// Looks for the first spelling and tries the second only if the first is absent. A first spelling
// that is present with a null value is returned as it is.
const platform::json::Value* member(const platform::json::Value& v, std::string_view a,
                                    std::string_view b) {
  const auto* m = v.find(a);
  return m ? m : v.find(b);
}

// Turns a tag request into pairs and accepts each member name in lower or upper camel case. The
// result is complete or an error, so a caller does not see half a list.
std::expected<TextPairs, StoreError> read_tag_document(std::string_view body) {
  auto doc = platform::json::parse(body);
  if (!doc || !doc->as_object()) return std::unexpected(invalid_argument("the tag document is not a JSON object"));
  TextPairs tags;
  const auto* set = member(*doc, "tagSet", "TagSet");
  // A missing or null "tagSet" is an empty set and not an error, and the same goes for "tags"
  // below. A PUT of {} therefore clears the tags.
  if (!set || set->is_null()) return tags;
  if (!set->as_object()) return std::unexpected(invalid_argument("\"tagSet\" is not an object"));
  const auto* list = member(*set, "tags", "Tags");
  if (!list || list->is_null()) return tags;
  if (!list->as_array()) return std::unexpected(invalid_argument("\"tags\" is not an array"));
  for (const auto& item : *list->as_array()) {
    // An item that is not an object leaves both pointers null and fails in the check below,
    // together with missing members and values that are not strings.
    const auto* k = item.as_object() ? member(item, "key", "Key") : nullptr;
    const auto* v = item.as_object() ? member(item, "value", "Value") : nullptr;
    if (!k || !v || !k->as_string() || !v->as_string())
      return std::unexpected(invalid_argument("a tag needs a string key and value"));
    if (k->as_string()->empty()) return std::unexpected(invalid_argument("a tag key is empty"));
    tags.emplace_back(*k->as_string(), *v->as_string());
  }
  return tags;
}

// An absent parameter and an empty one both become "", which the lookups read as the current
// version.
std::string version_param(const Call& call) {
  return std::string(call.get("versionId").value_or(""));
}

}  // namespace

asio::awaitable<ServerResponse> op_head_bucket(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  ServerResponse r;
  r.headers.emplace_back("x-kiv-bucket-region", call.config().auth.region);
  r.headers.emplace_back("x-kiv-storage-class", b->storage_class);
  r.headers.emplace_back("x-kiv-az-redundancy", b->az_redundancy);
  r.headers.emplace_back("x-kiv-bucket-type", b->versioning ? "versioned" : "normal");
  r.headers.emplace_back("x-kiv-project-name", b->project_name);
  r.headers.emplace_back("Location", "/" + b->name);
  co_return r;
}

// Reads and head requests share this path, so both give the same status and headers; a head
// request just gets no stream.
asio::awaitable<ServerResponse> op_get_object(Call& call, bool head) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  const auto version_id = version_param(call);
  const ObjectVersion* v = version_id.empty() ? find_current(*b, call.key)
                                              : find_version(*b, call.key, version_id);
  // Passing the version on lets the error tell a delete marker from a key that does not exist.
  if (!v || v->delete_marker) co_return error_response(call, missing_version(v));
  if (auto e = check_if_match(call, "x-kiv-if-match", *v)) co_return error_response(call, *e);
  Content content = v->data;
  // A part of an unfinished upload.
  if (auto upload_id = call.upload_id()) {
    auto it = b->uploads.find(std::string(*upload_id));
    auto part = query_number(call, "partNumber");
    if (!part) co_return error_response(call, part.error());
    if (it == b->uploads.end() || it->second.key != call.key || !*part)
      co_return error_response(call, no_such_upload());
    auto pit = it->second.parts.find(**part);
    if (pit == it->second.parts.end()) co_return error_response(call, invalid_argument("no such part"));
    content = pit->second.data;
  }
  ServerResponse r;
  add_object_headers(r.headers, *v);
  const std::uint64_t size = content.size();
  std::uint64_t first = 0, length = size;
  if (auto range_text = call.header("range")) {
    // There are three outcomes: an error to pass on with its own headers, no usable range, which
    // leaves the full length set above, or a range to cut out.
    auto range = parse_range(*range_text, size);
    if (!range) {
      const auto& e = range.error();
      co_return error_response(call, StoreError{e.status, e.code, e.message, e.ec, e.headers});
    }
    if (*range) {
      first = (*range)->first;
      // Both ends are inclusive. Bytes 2 to 5 of a 10-byte object give length 4 and "bytes
      // 2-5/10".
      length = (*range)->last - first + 1;
      r.status = 206;
      r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, (*range)->last, size));
    }
  }
  r.headers.emplace_back("Accept-Ranges", "bytes");
  // Set explicitly because a head answer has no stream to take a length from.
  r.headers.emplace_back("Content-Length", std::to_string(length));
  // The stream gets its own slice, since it is read after this function has returned and released
  // the mutex.
  if (!head) r.stream = make_content_stream(content.slice(first, length), call.body_shape);
  co_return r;
}

// Describes a key as a file or a directory. Objects are stored flat, so a directory is either a
// key ending in "/" or just a prefix that other keys share.
asio::awaitable<ServerResponse> op_get_file_status(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  // Starts as the requested key. find_current gets its address, and the answer reports the key
  // that is left there.
  std::string found = call.key;
  const ObjectVersion* v = find_current(*b, call.key, &found);
  std::string type;
  if (!v) {
    // A folder without a marker object of its own.
    std::string prefix = call.key.ends_with('/') ? call.key : call.key + "/";
    std::string under;
    // With just "dir/a" stored, a request for "dir" looks under "dir/" and answers key "dir/",
    // type "Directory", size 0 and a null time. With nothing under the prefix the key does not
    // exist.
    if (!first_current_under(*b, prefix, &under)) co_return error_response(call, no_such_key());
    found = prefix;
    type = "Directory";
  } else {
    // The trailing slash takes precedence over the stored object type.
    type = found.ends_with('/') ? "Directory" : v->object_type;
  }
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  (void)w.key("Key"), json_text(w, found);
  (void)w.key("Size"), (void)w.uint64(v ? v->data.size() : 0);
  (void)w.key("LastModified");
  // A directory without an object of its own has no version to take values from, so each use of
  // the pointer in this answer is guarded.
  if (v)
    (void)w.string(iso_date(v->last_modified));
  else
    (void)w.null();
  (void)w.key("CRC32"), (void)w.string(std::to_string(v ? v->crc32c : 0));
  (void)w.key("CRC64"), (void)w.string(std::to_string(v ? v->crc64 : 0));
  (void)w.key("ETag"), json_text(w, v ? v->etag : "");
  (void)w.key("Type"), json_text(w, type);
  (void)w.end_object();
  co_return json_response(200, std::move(out));
}

asio::awaitable<ServerResponse> op_put_object(Call& call) {
  // Awaited before the mutex is taken, so a slow client does not hold up other requests.
  auto body = co_await read_body(call, call.config().max_object_size);
  if (!body) co_return error_response(call, body.error());
  if (auto e = check_content_md5(call, *body)) co_return error_response(call, *e);
  if (!memory_allows(call, body->size())) co_return error_response(call, memory_exhausted());
  ObjectVersion v;
  if (auto m = metadata_from_request(call, v); !m) co_return error_response(call, m.error());
  set_data(v, Content::of(Bytes::from_string(std::move(*body))));
  v.last_modified = call.service.now();
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  // Check and store happen under one lock, so the version the conditions were tested against is
  // still the current one when the new version goes in.
  if (auto e = check_write_conditions(call, find_current(*b, call.key)))
    co_return error_response(call, *e);
  const auto& stored = store_version(call.store(), *b, call.key, std::move(v));
  ServerResponse r;
  add_write_headers(r, stored);
  co_return r;
}

// Adds the body to the end of an appendable object, or creates one. Each append stores a whole new
// version made of the old data and the new bytes.
asio::awaitable<ServerResponse> op_append_object(Call& call) {
  auto offset = query_number(call, "offset");
  if (!offset) co_return error_response(call, offset.error());
  // Refused before the body is read.
  if (!*offset || **offset < 0)
    co_return error_response(call, invalid_argument("append needs a non-negative offset"));
  auto body = co_await read_body(call, call.config().max_object_size);
  if (!body) co_return error_response(call, body.error());
  if (!memory_allows(call, body->size())) co_return error_response(call, memory_exhausted());
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  const ObjectVersion* current = find_current(*b, call.key);
  if (current && current->object_type != "Appendable")
    co_return error_response(call, StoreError{409, "ObjectNotAppendable",
                                              "the object is not appendable", "0017-00000010"});
  // A missing object counts as length 0, so the append that creates it must use offset 0.
  const std::uint64_t size = current ? current->data.size() : 0;
  // The offset must equal the current length. For an object of 5 bytes, offset 3 gives 409 with
  // the next offset 5, and the client can go on from there. The cast is sound because negative
  // offsets were refused above.
  if (static_cast<std::uint64_t>(**offset) != size) {
    StoreError e{409, "PositionNotEqualToLength",
                 fmt::format("the append offset {} is not the object length {}", **offset, size),
                 "0017-00000011"};
    e.headers.emplace_back("x-kiv-next-append-offset", std::to_string(size));
    e.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(current ? current->crc64 : 0));
    co_return error_response(call, e);
  }
  // A condition that fails with 409 does not stop an append; any other failed condition does.
  if (auto e = check_write_conditions(call, current); e && e->status != 409)
    co_return error_response(call, *e);
  // read_body limited just this body, so the sum with the existing data needs its own check.
  if (size + body->size() > call.config().max_object_size)
    co_return error_response(call, StoreError{400, "EntityTooLarge", "the object would exceed the size limit",
                                              "0017-00000020"});
  ObjectVersion v;
  if (current) {
    // Metadata and tags come over from the current version. Those of the request are read only by
    // the append that creates the object.
    v = *current;
    // The copied id belongs to the old version and must not be passed on as the id of the new one.
    v.version_id.clear();
  } else if (auto m = metadata_from_request(call, v); !m) {
    co_return error_response(call, m.error());
  }
  v.object_type = "Appendable";
  // set_data runs over the joined data, so checksums and entity tag cover the whole object and not
  // just the new bytes.
  set_data(v, v.data.appended(Bytes::from_string(std::move(*body))));
  v.last_modified = call.service.now();
  const auto& stored = store_version(call.store(), *b, call.key, std::move(v));
  ServerResponse r;
  add_write_headers(r, stored);
  // This length is the offset the next append has to send.
  r.headers.emplace_back("x-kiv-next-append-offset", std::to_string(stored.data.size()));
  co_return r;
}

asio::awaitable<ServerResponse> op_copy_object(Call& call) {
  auto header = call.header("x-kiv-copy-source");
  if (!header) co_return error_response(call, invalid_argument("a copy needs x-kiv-copy-source"));
  auto source = parse_copy_source(*header);
  if (!source) co_return error_response(call, source.error());
  std::lock_guard lock(call.store().mutex);
  // Source and target are looked up under one lock and may be the same bucket, even the same key.
  Bucket* sb = find_bucket(call.store(), source->bucket);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!sb || !b) co_return error_response(call, no_such_bucket());
  const ObjectVersion* src = source->version_id.empty()
                                 ? find_current(*sb, source->key)
                                 : find_version(*sb, source->key, source->version_id);
  if (!src || src->delete_marker) co_return error_response(call, missing_version(src));
  if (auto e = check_if_match(call, "x-kiv-copy-source-if-match", *src))
    co_return error_response(call, *e);
  if (auto e = check_write_conditions(call, find_current(*b, call.key)))
    co_return error_response(call, *e);
  // Copied before the store, because a copy onto its own key may replace the version that src
  // points to. The source's version id is saved for the same reason.
  ObjectVersion v = *src;
  const std::string source_version = src->version_id;
  v.version_id.clear();
  // Also for an appendable source: op_append_object refuses the copy with 409, since its type is
  // no longer "Appendable".
  v.object_type = "Normal";
  if (call.header("x-kiv-metadata-directive") == "REPLACE") {
    if (auto m = metadata_from_request(call, v); !m) co_return error_response(call, m.error());
  } else if (auto tagging = call.header("x-kiv-tagging")) {
    // The request is read into a scratch version and just its tags are taken over, so the other
    // metadata of the source stays in the copy.
    ObjectVersion tagged;
    if (auto m = metadata_from_request(call, tagged); !m) co_return error_response(call, m.error());
    v.tags = tagged.tags;
  }
  v.last_modified = call.service.now();
  const auto& stored = store_version(call.store(), *b, call.key, std::move(v));
  ServerResponse r;
  add_write_headers(r, stored);
  if (!source_version.empty()) r.headers.emplace_back("x-kiv-copy-source-version-id", source_version);
  co_return r;
}

// Has three cases: a named version is removed for good, a versioned bucket gets a delete marker on
// top, and any other bucket loses the key. A key or version that does not exist still gives 204.
asio::awaitable<ServerResponse> op_delete_object(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  const auto version_id = version_param(call);
  if (const ObjectVersion* current = find_current(*b, call.key))
    if (auto e = check_if_match(call, "x-kiv-if-match", *current)) co_return error_response(call, *e);
  ServerResponse r = empty_response(204);
  auto it = b->objects.find(call.key);
  if (!version_id.empty()) {
    if (it != b->objects.end()) {
      auto& versions = it->second.versions;
      for (auto vi = versions.begin(); vi != versions.end(); ++vi) {
        if (vi->version_id != version_id) continue;
        // Header and counter need the version's fields, so both steps come before the erase.
        if (vi->delete_marker) r.headers.emplace_back("x-kiv-delete-marker", "true");
        call.store().bytes_in_memory -= vi->data.size();
        // Invalidates the iterator, so the loop must be left at once.
        versions.erase(vi);
        break;
      }
      // Removes a key whose last version is gone, so that no entry without versions stays in the
      // map.
      if (versions.empty()) b->objects.erase(it);
    }
    r.headers.emplace_back("x-kiv-version-id", version_id);
  } else if (b->versioning) {
    // The marker becomes the newest version and hides the key, while older versions stay readable
    // by id.
    ObjectVersion marker;
    marker.delete_marker = true;
    marker.last_modified = call.service.now();
    const auto& stored = store_version(call.store(), *b, call.key, std::move(marker));
    r.headers.emplace_back("x-kiv-delete-marker", "true");
    r.headers.emplace_back("x-kiv-version-id", stored.version_id);
  } else {
    erase_key(call.store(), *b, call.key);
  }
  co_return r;
}

asio::awaitable<ServerResponse> op_set_object_meta(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  ObjectVersion* v = find_mutable(*b, call.key, version_param(call));
  if (!v) co_return error_response(call, no_such_key());
  // Edits the version in place: store_version is not called, so no new version appears and the id
  // in the answer is the old one.
  replace_http_metadata(call, *v);
  ServerResponse r;
  if (!v->version_id.empty()) r.headers.emplace_back("x-kiv-version-id", v->version_id);
  co_return r;
}

asio::awaitable<ServerResponse> op_put_tagging(Call& call) {
  auto body = co_await read_body(call, kTagBodyLimit);
  if (!body) co_return error_response(call, body.error());
  // Parsed completely before the lock, so a malformed document leaves the existing tags untouched.
  auto tags = read_tag_document(*body);
  if (!tags) co_return error_response(call, tags.error());
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  ObjectVersion* v = find_mutable(*b, call.key, version_param(call));
  if (!v) co_return error_response(call, no_such_key());
  // Replaces the whole set; tags missing from the request are gone afterwards.
  v->tags = std::move(*tags);
  ServerResponse r;
  if (!v->version_id.empty()) r.headers.emplace_back("x-kiv-version-id", v->version_id);
  co_return r;
}

asio::awaitable<ServerResponse> op_get_tagging(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  // A delete marker has no tags to show and is answered as a missing key.
  ObjectVersion* v = find_mutable(*b, call.key, version_param(call));
  if (!v) co_return error_response(call, no_such_key());
  ServerResponse r = json_response(200, tag_document(v->tags));
  if (!v->version_id.empty()) r.headers.emplace_back("x-kiv-version-id", v->version_id);
  co_return r;
}

asio::awaitable<ServerResponse> op_delete_tagging(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  ObjectVersion* v = find_mutable(*b, call.key, version_param(call));
  if (!v) co_return error_response(call, no_such_key());
  // An object without tags gives the same 204, so the request can be repeated.
  v->tags.clear();
  ServerResponse r = empty_response(204);
  if (!v->version_id.empty()) r.headers.emplace_back("x-kiv-version-id", v->version_id);
  co_return r;
}

asio::awaitable<ServerResponse> op_query_aksk(Call& call) {
  if (!call.header("x-kiv-service-name"))
    co_return error_response(call, invalid_argument("the exchange needs x-kiv-service-name"));
  {
    // The lock covers just the bucket check and ends with this block, because the steps below do
    // not touch the store.
    std::lock_guard lock(call.store().mutex);
    if (!find_bucket(call.store(), call.bucket)) co_return error_response(call, no_such_bucket());
  }
  auto claims = read_identity_token(call.header_or("x-kiv-jortoken-with-acp"));
  if (!claims) co_return error_response(call, invalid_argument(claims.error()));
  // A fresh random pair on every exchange, valid from now on.
  std::random_device random;
  // The first 8 bytes become the access key and the other 24 the secret, so the two share no
  // random data.
  std::array<std::uint8_t, 32> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  const std::span<const std::uint8_t> view(bytes);
  // 8 bytes give 16 hex digits, which makes 19 characters with "JAK" in front.
  const std::string access_key = "JAK" + platform::crypto::hex_lower(view.first(8));
  // 24 bytes divide evenly by 3 and give exactly 32 characters.
  const std::string secret_key = platform::crypto::base64url_encode_nopad(view.subspan(8));
  // Registered before the answer is built, so the client cannot hold a pair that the service does
  // not know yet.
  call.service.keys().put(access_key, KeyPair{secret_key, ""});
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  (void)w.key("access_key"), (void)w.string(access_key);
  (void)w.key("secret_key"), (void)w.string(secret_key);
  (void)w.end_object();
  co_return json_response(200, std::move(out));
}

}  // namespace emulator::internal
