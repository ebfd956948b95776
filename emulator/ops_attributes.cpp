// Object attributes: user metadata, tags and symbolic links.
#include "emulator/call.h"
#include "emulator/json_text.h"
#include "emulator/object_model.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/time/clock.h"

namespace emulator {

namespace asio = boost::asio;

// Edits and reads what hangs on a stored object besides its data: user metadata, tags and symbolic
// links. Each handler takes the store mutex, finds the bucket and then a version, and mostly works
// on that version in place, so a pointer it finds is good only while the lock is held. The tagging
// handlers share mutable_version for the lookup, while the metadata handler does a similar search
// inline. Writing a link instead builds a new, empty version and hands it to store_version. A
// request body is read before the lock, so no handler suspends while holding the mutex.
asio::awaitable<ServerResponse> op_set_object_meta(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  const auto version_id = call.target.get("versionId").value_or("");
  // Without a versionId only the newest version can match, and a delete marker never does. With v1
  // followed by a delete marker, a plain request finds nothing and ends in no_such_key, while
  // versionId=v1 still reaches v1.
  auto it = b->objects.find(call.key);
  ObjectVersion* v = nullptr;
  if (it != b->objects.end())
    for (auto& candidate : it->second.versions)
      if (!candidate.delete_marker &&
          (version_id.empty() ? &candidate == &it->second.versions.back()
                              : candidate.version_id == version_id))
        v = &candidate;
  if (!v) co_return error_response(call, no_such_key(call));
  const std::string directive = call.header_or("x-kiv-metadata-directive", "REPLACE");
  ObjectVersion fresh;
  set_http_headers_from_request(call, fresh);
  set_meta_from_request(call, fresh);
  // REPLACE, also the default, drops whatever the request does not repeat: stored meta with a and
  // b and a request carrying only b leave just b.
  if (directive == "REPLACE") {
    v->http_headers = fresh.http_headers;
    v->meta = fresh.meta;
  } else if (directive == "REPLACE_NEW") {
    for (const auto& [n, value] : fresh.http_headers) {
      // http_headers is a sequence of pairs, so the old entry must go before the new one is
      // appended, or the name would appear twice.
      std::erase_if(v->http_headers, [&](const auto& p) { return p.first == n; });
      v->http_headers.emplace_back(n, value);
    }
    for (const auto& [n, value] : fresh.meta) v->meta[n] = value;
  } else {
    co_return error_response(call, invalid_argument("invalid x-kiv-metadata-directive"));
  }
  co_return empty_response(200);
}

namespace {

// Finds the version that a tagging request may work on, or nullptr for an unknown key, an unknown
// id or a delete marker. It looks up the exact key, without the directory fallback of
// find_current. The pointer goes into the bucket's own storage, so the caller must hold the store
// mutex for as long as it uses it.
ObjectVersion* mutable_version(Bucket& b, const std::string& key, std::string_view version_id) {
  auto it = b.objects.find(key);
  if (it == b.objects.end() || it->second.versions.empty()) return nullptr;
  if (version_id.empty()) {
    auto& last = it->second.versions.back();
    return last.delete_marker ? nullptr : &last;
  }
  for (auto& v : it->second.versions)
    if (v.version_id == version_id && !v.delete_marker) return &v;
  return nullptr;
}

}  // namespace

// Replaces the whole tag set of one version. The document is parsed and checked in full before the
// store is locked, so a bad tag leaves the old tags in place.
asio::awaitable<ServerResponse> op_put_tagging(Call& call) {
  auto body = co_await read_body(call, 1 << 20);
  if (!body) co_return error_response(call, body.error());
  if (auto e = check_content_md5(call, *body)) co_return error_response(call, *e);
  auto doc = platform::json::parse(*body);
  // Stays null when TagSet has no Tags member. That is accepted as an empty list, so {"TagSet":{}}
  // removes the version's tags.
  const platform::json::Value* tags = nullptr;
  if (doc) {
    if (const auto* set = doc->find("TagSet")) tags = set->find("Tags");
  }
  TextPairs parsed;
  if (!doc || (doc->find("TagSet") == nullptr))
    co_return error_response(
        call,
        ServiceError{400, "MalformedJSON", "the tagging document is not valid", "0005-00000003"});
  if (tags) {
    const auto* list = tags->as_array();
    if (!list)
      co_return error_response(
          call, ServiceError{400, "MalformedJSON", "\"Tags\" must be an array", "0005-00000003"});
    for (const auto& t : *list) {
      const auto* k = t.find("Key");
      const auto* v = t.find("Value");
      // An empty Value passes, an empty Key does not.
      if (!k || !v || !k->as_string() || !v->as_string() || k->as_string()->empty())
        co_return error_response(
            call, ServiceError{400, "InvalidTag", "a tag needs a non-empty Key and a Value",
                               "0005-00000004"});
      parsed.emplace_back(*k->as_string(), *v->as_string());
    }
  }
  if (parsed.size() > 10)
    co_return error_response(call,
                             ServiceError{400, "InvalidTag", "at most 10 tags", "0005-00000004"});
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  ObjectVersion* v = mutable_version(*b, call.key, call.target.get("versionId").value_or(""));
  if (!v) co_return error_response(call, no_such_key(call));
  v->tags = std::move(parsed);
  ServerResponse r;
  if (!v->version_id.empty()) r.headers.emplace_back("x-kiv-version-id", v->version_id);
  co_return r;
}

asio::awaitable<ServerResponse> op_get_tagging(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  ObjectVersion* v = mutable_version(*b, call.key, call.target.get("versionId").value_or(""));
  if (!v) co_return error_response(call, no_such_key(call));
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  (void)w.key("TagSet"), (void)w.begin_object();
  (void)w.key("Tags"), (void)w.begin_array();
  for (const auto& [k, value] : v->tags) {
    (void)w.begin_object();
    (void)w.key("Key"), json_text(w, k);
    (void)w.key("Value"), json_text(w, value);
    (void)w.end_object();
  }
  (void)w.end_array(), (void)w.end_object(), (void)w.end_object();
  auto r = json_response(200, std::move(out));
  if (!v->version_id.empty()) r.headers.emplace_back("x-kiv-version-id", v->version_id);
  co_return r;
}

// A version that has no tags also answers 204; only a missing bucket or version is an error.
asio::awaitable<ServerResponse> op_delete_tagging(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  ObjectVersion* v = mutable_version(*b, call.key, call.target.get("versionId").value_or(""));
  if (!v) co_return error_response(call, no_such_key(call));
  v->tags.clear();
  ServerResponse r;
  r.status = 204;
  if (!v->version_id.empty()) r.headers.emplace_back("x-kiv-version-id", v->version_id);
  co_return r;
}

// Stores a link as a new version with no data. The target is kept as the header gave it and is not
// looked up, so a link may point at a key that does not exist.
asio::awaitable<ServerResponse> op_put_symlink(Call& call) {
  const auto target = call.header("x-kiv-symlink-target");
  if (!target || target->empty())
    co_return error_response(call, invalid_argument("missing x-kiv-symlink-target"));
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  // The conditions are judged under the same lock that stores the link, so no other write can come
  // between.
  if (auto e = check_write_conditions(call, find_current(*b, call.key)))
    co_return error_response(call, *e);
  ObjectVersion v;
  if (auto m = metadata_from_request(call, v); !m) co_return error_response(call, m.error());
  v.object_type = "Symlink";
  v.symlink_target = std::string(*target);
  v.symlink_bucket = call.header_or("x-kiv-symlink-bucket");
  v.last_modified = platform::time::now_utc();
  set_data(v, Content{});
  const auto& stored = store_version(call.store(), *b, call.key, std::move(v));
  ServerResponse r;
  if (!stored.version_id.empty()) r.headers.emplace_back("x-kiv-version-id", stored.version_id);
  co_return r;
}

asio::awaitable<ServerResponse> op_get_symlink(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  const ObjectVersion* v = find_version(*b, call.key, call.target.get("versionId").value_or(""));
  // An explicit versionId may name a delete marker, which find_version rules out only for the
  // current version.
  if (!v || v->delete_marker) co_return error_response(call, no_such_key(call));
  if (v->object_type != "Symlink")
    co_return error_response(
        call,
        ServiceError{400, "NotSymlink", "the object is not a symbolic link", "0017-00000013"});
  ServerResponse r;
  r.headers.emplace_back("x-kiv-symlink-target", v->symlink_target);
  if (!v->symlink_bucket.empty()) r.headers.emplace_back("x-kiv-symlink-bucket", v->symlink_bucket);
  r.headers.emplace_back("ETag", v->etag);
  r.headers.emplace_back("Last-Modified",
                         http_date(std::chrono::floor<std::chrono::seconds>(v->last_modified)));
  if (!v->version_id.empty()) r.headers.emplace_back("x-kiv-version-id", v->version_id);
  co_return r;
}

}  // namespace emulator
