// Multipart uploads: create, upload part (also by copy), complete, abort, list.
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

// Runs multipart uploads from creation to the finished object. An upload lives in its bucket's
// uploads map with the metadata given at creation, and parts are added to it by number in any
// order. Completing checks the wanted list against the stored parts, joins their data into one
// version and hands it to store_version; aborting just drops them. Part sizes are counted in
// bytes_in_memory as they arrive, so whatever removes a part must take its size off again. Each
// handler looks up the bucket afresh under the store mutex, because it may vanish between
// requests.
ServiceError no_such_upload() {
  return ServiceError{404, "NoSuchUpload", "the specified multipart upload does not exist",
                      "0019-00000001"};
}

// An upload id is valid only together with the key it was created for; a known id under another
// key is treated as unknown. The pointer goes stale once the entry is erased.
MultipartUpload* find_upload(Bucket& b, const Call& call) {
  auto it = b.uploads.find(std::string(call.target.get("uploadId").value_or("")));
  if (it == b.uploads.end() || it->second.key != call.key) return nullptr;
  return &it->second;
}

void text(platform::json::Writer& w, std::string_view k, std::string_view v) {
  (void)w.key(k);
  json_text(w, v);
}

}  // namespace

// Conditions such as If-Match are checked here and again on completion, since the object may
// change while parts are being uploaded. Content headers and metadata are taken from this request
// and wait in the prototype until then.
asio::awaitable<ServerResponse> op_create_multipart(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  if (auto e = check_write_conditions(call, find_current(*b, call.key)))
    co_return error_response(call, *e);
  MultipartUpload upload;
  upload.key = call.key;
  upload.upload_id = call.store().new_id();
  upload.initiated = platform::time::now_utc();
  if (auto m = metadata_from_request(call, upload.prototype); !m)
    co_return error_response(call, m.error());
  const std::string id = upload.upload_id;
  b->uploads.emplace(id, std::move(upload));
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  text(w, "Bucket", call.bucket);
  text(w, "Key", call.key);
  text(w, "UploadId", id);
  if (auto enc = call.target.get("encoding-type")) text(w, "EncodingType", *enc);
  (void)w.end_object();
  co_return json_response(200, std::move(out));
}

// Stores one part, from the request body or, with copy set, from all or a range of an existing
// object. Sending a part number again replaces the earlier part.
asio::awaitable<ServerResponse> op_upload_part(Call& call, bool copy) {
  std::int64_t part = 0;
  {
    const auto v = call.target.get("partNumber").value_or("");
    auto r = std::from_chars(v.data(), v.data() + v.size(), part);
    // from_chars stops at the first character that is no digit, so the end pointer must be checked
    // too: 12x parses as 12 but is refused.
    if (v.empty() || r.ec != std::errc{} || r.ptr != v.data() + v.size() || part < 1 ||
        part > 10000)
      co_return error_response(call, invalid_argument("partNumber must be 1 to 10000"));
  }
  Bytes body;
  if (!copy) {
    // The body is read before the lock is taken, since the coroutine can suspend here and the
    // mutex must not be held meanwhile. The upload is therefore looked up only afterwards.
    auto read = co_await read_object_data(call);
    if (!read) co_return error_response(call, read.error());
    body = std::move(*read);
  }
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  MultipartUpload* upload = find_upload(*b, call);
  if (!upload) co_return error_response(call, no_such_upload());
  UploadedPart p;
  std::string src_version;
  if (copy) {
    std::string source = call.header_or("x-kiv-copy-source");
    std::string version_id;
    // The version suffix is cut off before the key is decoded, 11 being the length of
    // "?versionId=". For /src/dir/x?versionId=7 this leaves the bucket src, the key dir/x and the
    // version 7.
    if (auto q = source.find("?versionId="); q != std::string::npos) {
      version_id = source.substr(q + 11);
      source.resize(q);
    }
    if (!source.empty() && source.front() == '/') source.erase(0, 1);
    // Only the first slash separates bucket and key; later ones belong to the key. Both sides must
    // be non-empty, so src and src/ are refused.
    const auto slash = source.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == source.size())
      co_return error_response(call, invalid_argument("invalid x-kiv-copy-source"));
    Bucket* sb = find_bucket(call.store(), source.substr(0, slash));
    if (!sb) co_return error_response(call, no_such_bucket(call));
    const ObjectVersion* src =
        find_version(*sb, platform::url::percent_decode(source.substr(slash + 1)), version_id);
    if (!src || src->delete_marker) co_return error_response(call, no_such_key(call));
    if (auto e = check_read_conditions(call, *src, true)) co_return error_response(call, *e);
    src_version = src->version_id;
    Content data = src->data;
    if (auto range = call.header("x-kiv-copy-source-range")) {
      auto parsed = parse_range(*range, data.size());
      if (!parsed) co_return error_response(call, parsed.error());
      // parse_range gives an empty optional for a range it ignores. Going on would copy the whole
      // source into the part although a piece was asked for, so it is an error here.
      if (!*parsed)
        co_return error_response(call, invalid_argument("invalid x-kiv-copy-source-range"));
      // Both ends are inclusive, hence the + 1: first 0 and last 99 make a slice of 100 bytes.
      data = data.slice((*parsed)->first, (*parsed)->last - (*parsed)->first + 1);
    }
    p.data = std::move(data);
  } else {
    if (!memory_allows(call.store(), call.config(), body.size()))
      co_return error_response(call, ServiceError{507, "InsufficientStorage",
                                                  "the emulator's memory limit is reached", ""});
    p.data = Content::of(std::move(body));
  }
  for (const auto& s : p.data.segments()) {
    p.crc64 = platform::crc::crc64(s.span(), p.crc64);
    p.crc32c = platform::crc::crc32c(s.span(), p.crc32c);
  }
  p.etag = etag_for(p.crc64, p.data.size());
  p.last_modified = platform::time::now_utc();
  // A replaced part gives its bytes back before the new ones are counted: 5 MiB sent over an old
  // part of 8 MiB lowers the count by 3 MiB.
  if (auto old = upload->parts.find(part); old != upload->parts.end())
    call.store().bytes_in_memory -= old->second.data.size();
  call.store().bytes_in_memory += p.data.size();
  const std::string etag = p.etag;
  const auto crc = p.crc64;
  const auto modified = p.last_modified;
  upload->parts[part] = std::move(p);
  if (copy) {
    std::string out;
    platform::json::Writer w(out);
    (void)w.begin_object();
    text(w, "ETag", etag);
    text(w, "LastModified", iso_date(modified));
    (void)w.end_object();
    auto r = json_response(200, std::move(out));
    r.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(crc));
    if (!src_version.empty()) r.headers.emplace_back("x-kiv-copy-source-version-id", src_version);
    co_return r;
  }
  ServerResponse r;
  r.headers.emplace_back("ETag", etag);
  r.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(crc));
  co_return r;
}

// Turns the upload into an object. The checks come before the first change to the store, so a
// refused request leaves the upload and its parts in place and can be sent again with a corrected
// list. Parts the list leaves out are discarded with the upload.
asio::awaitable<ServerResponse> op_complete_multipart(Call& call) {
  const bool complete_all = call.header_or("x-kiv-complete-all") == "yes";
  std::vector<std::pair<std::int64_t, std::string>> wanted;
  if (!complete_all) {
    auto body = co_await read_body(call, 4 << 20);
    if (!body) co_return error_response(call, body.error());
    auto doc = platform::json::parse(*body);
    const platform::json::Value* parts = doc ? doc->find("Parts") : nullptr;
    if (!parts || !parts->as_array() || parts->as_array()->empty())
      co_return error_response(
          call,
          ServiceError{400, "MalformedJSON", "the parts document is not valid", "0005-00000003"});
    for (const auto& item : *parts->as_array()) {
      const auto* n = item.find("PartNumber");
      const auto* e = item.find("ETag");
      std::int64_t number = 0;
      if (n) {
        // A JSON integer may be held in either alternative. Anything else leaves number at 0,
        // which no stored part has, as op_upload_part accepts numbers from 1 only.
        if (const auto* i = std::get_if<std::int64_t>(&n->data)) number = *i;
        if (const auto* u = std::get_if<std::uint64_t>(&n->data))
          number = static_cast<std::int64_t>(*u);
      }
      if (!e || !e->as_string())
        co_return error_response(
            call, ServiceError{400, "MalformedJSON", "a part needs PartNumber and ETag",
                               "0005-00000003"});
      wanted.emplace_back(number, *e->as_string());
    }
  }
  std::lock_guard lock(call.store().mutex);
  Store& store = call.store();
  Bucket* b = find_bucket(store, call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  MultipartUpload* upload = find_upload(*b, call);
  if (!upload) co_return error_response(call, no_such_upload());
  if (complete_all) {
    for (const auto& [n, p] : upload->parts) wanted.emplace_back(n, p.etag);
    if (wanted.empty())
      co_return error_response(
          call, ServiceError{400, "InvalidPart", "the upload has no parts", "0019-00000002"});
  }
  // Check the list: ascending, known parts, matching ETags, sizes.
  Content data;
  std::uint64_t crc = 0;
  std::string md5s;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto& [n, etag] = wanted[i];
    // The order is strict, so a repeated number fails too: 1, 3, 3 is refused at the third entry.
    if (i > 0 && n <= wanted[i - 1].first)
      co_return error_response(
          call, ServiceError{400, "InvalidPartOrder", "the parts must be in ascending order",
                             "0019-00000003"});
    auto it = upload->parts.find(n);
    // Drops one pair of enclosing quotes on both sides of the comparison, so a client may send the
    // ETag with or without them.
    auto trimmed = [](std::string_view s) {
      return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
    };
    if (it == upload->parts.end() || trimmed(it->second.etag) != trimmed(etag))
      co_return error_response(
          call,
          ServiceError{400, "InvalidPart", fmt::format("part {} is missing or its ETag differs", n),
                       "0019-00000002"});
    const auto& part = it->second;
    // The last listed part may be of any size, so an upload with a single part is never too small.
    if (i + 1 < wanted.size() && part.data.size() < call.config().min_part_size)
      co_return error_response(
          call, ServiceError{400, "EntityTooSmall", "a part is smaller than the minimum part size",
                             "0019-00000004"});
    // The CRC of the whole follows from the parts' CRCs and lengths without reading the bytes
    // again. While data is still empty there is nothing to combine with, and the part's own CRC
    // stands.
    crc = data.size() == 0 ? part.crc64
                           : platform::crc::crc64_combine(crc, part.crc64, part.data.size());
    data = data.appended(part.data);
    md5s += part.etag;
  }
  const ObjectVersion* current = find_current(*b, call.key);
  if (auto e = check_write_conditions(call, current)) co_return error_response(call, *e);
  ObjectVersion v = upload->prototype;
  v.last_modified = platform::time::now_utc();
  v.crc64 = crc;
  std::uint32_t crc32c = 0;
  for (const auto& s : data.segments()) crc32c = platform::crc::crc32c(s.span(), crc32c);
  v.crc32c = crc32c;
  // The ETag joins the object's CRC64, a CRC64 over the parts' ETags in list order and the number
  // of parts, so an object made of three parts ends in -3.
  v.etag = fmt::format("\"{:016x}{:016x}-{}\"", crc, platform::crc::crc64(md5s), wanted.size());
  v.data = std::move(data);
  // The parts' bytes now belong to the object.
  for (const auto& [n, p] : upload->parts) store.bytes_in_memory -= p.data.size();
  // Copied for the answer before the upload is erased, which destroys its parts.
  std::vector<std::pair<std::int64_t, UploadedPart>> completed;
  if (complete_all)
    for (const auto& [n, p] : upload->parts) completed.emplace_back(n, p);
  b->uploads.erase(std::string(upload->upload_id));  // a copy: the key dies with the node
  // The sizes of all parts, listed or not, are off the count by now, so that store_version can
  // count the object without counting its bytes twice.
  const auto& stored = store_version(store, *b, call.key, std::move(v));

  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  text(w, "Bucket", call.bucket);
  text(w, "Key", call.key);
  text(w, "ETag", stored.etag);
  text(w, "Location",
       fmt::format("http://{}.{}/{}", call.bucket, call.config().domain,
                   platform::url::percent_encode(call.key, platform::url::kUnreservedAndSlash)));
  if (complete_all) {
    (void)w.key("CompletedParts"), (void)w.begin_array();
    for (const auto& [n, p] : completed) {
      (void)w.begin_object();
      (void)w.key("PartNumber"), (void)w.int64(n);
      text(w, "ETag", p.etag);
      (void)w.key("Size"), (void)w.uint64(p.data.size());
      text(w, "LastModified", iso_date(p.last_modified));
      (void)w.end_object();
    }
    (void)w.end_array();
  }
  (void)w.end_object();
  auto r = json_response(200, std::move(out));
  r.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(stored.crc64));
  if (!stored.version_id.empty()) r.headers.emplace_back("x-kiv-version-id", stored.version_id);
  add_encryption_headers(r.headers, stored);
  co_return r;
}

// The sizes are taken off while the parts still exist; the erase then destroys them, and the
// upload pointer is dead afterwards.
asio::awaitable<ServerResponse> op_abort_multipart(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  MultipartUpload* upload = find_upload(*b, call);
  if (!upload) co_return error_response(call, no_such_upload());
  for (const auto& [n, p] : upload->parts) call.store().bytes_in_memory -= p.data.size();
  b->uploads.erase(std::string(upload->upload_id));  // a copy: the key dies with the node
  co_return empty_response(204);
}

// Lists the unfinished uploads of one bucket. The uploads map is keyed by id, so the ones that
// match the prefix are first gathered and sorted, and the markers are then applied during the
// walk.
asio::awaitable<ServerResponse> op_list_uploads(Call& call) {
  const std::string prefix(call.target.get("prefix").value_or(""));
  const std::string delimiter(call.target.get("delimiter").value_or(""));
  const std::string key_marker(call.target.get("key-marker").value_or(""));
  const std::string id_marker(call.target.get("upload-id-marker").value_or(""));
  std::int64_t limit = 1000;
  if (auto v = call.target.get("max-uploads")) {
    auto r = std::from_chars(v->data(), v->data() + v->size(), limit);
    if (v->empty() || r.ec != std::errc{} || r.ptr != v->data() + v->size() || limit < 0)
      co_return error_response(call, invalid_argument("invalid max-uploads"));
    limit = std::min<std::int64_t>(limit, 1000);
  }
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket(call));
  // Ordered by key, then by upload id.
  std::vector<const MultipartUpload*> sorted;
  for (const auto& [id, u] : b->uploads)
    if (u.key.starts_with(prefix)) sorted.push_back(&u);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* c) {
    return std::tie(a->key, a->upload_id) < std::tie(c->key, c->upload_id);
  });
  std::string uploads, prefixes;
  platform::json::Writer uw(uploads), pw(prefixes);
  (void)uw.begin_array(), (void)pw.begin_array();
  std::int64_t count = 0;
  bool truncated = false;
  std::string next_key, next_id, last_common;
  for (const auto* u : sorted) {
    if (!key_marker.empty()) {
      if (u->key < key_marker) continue;
      // Without an id marker all uploads of the marker's key are passed over; with one, those
      // whose id sorts after it remain.
      if (u->key == key_marker && (id_marker.empty() || u->upload_id <= id_marker)) continue;
    }
    if (!delimiter.empty()) {
      const auto at = u->key.find(delimiter, prefix.size());
      if (at != std::string::npos) {
        const std::string common = u->key.substr(0, at + delimiter.size());
        if (common == last_common) continue;
        if (count == limit) {
          truncated = limit > 0;
          break;
        }
        ++count;
        last_common = common;
        (void)pw.begin_object(), text(pw, "Prefix", common), (void)pw.end_object();
        next_key = common, next_id.clear();
        continue;
      }
    }
    // Checked with a further entry in hand, so truncated means that something is really left. A
    // limit of 0 answers with empty arrays and truncated false.
    if (count == limit) {
      truncated = limit > 0;
      break;
    }
    ++count;
    (void)uw.begin_object();
    text(uw, "Key", u->key);
    text(uw, "UploadId", u->upload_id);
    (void)uw.key("Owner"), (void)uw.begin_object(), text(uw, "ID", "emulator"),
        (void)uw.end_object();
    text(uw, "StorageClass", u->prototype.storage_class);
    text(uw, "Initiated", iso_date(u->initiated));
    (void)uw.end_object();
    next_key = u->key, next_id = u->upload_id;
  }
  (void)uw.end_array(), (void)pw.end_array();
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  text(w, "Bucket", call.bucket);
  text(w, "Prefix", prefix);
  text(w, "KeyMarker", key_marker);
  text(w, "UploadIdMarker", id_marker);
  (void)w.key("MaxUploads"), (void)w.int64(limit);
  text(w, "Delimiter", delimiter);
  (void)w.key("IsTruncated"), (void)w.boolean(truncated);
  if (truncated) {
    text(w, "NextKeyMarker", next_key);
    text(w, "NextUploadIdMarker", next_id);
  }
  (void)w.end_object();
  // The closing brace comes off so that both arrays can be added as text, and is then put back.
  out.pop_back();
  out += ",\"CommonPrefixes\":" + prefixes + ",\"Uploads\":" + uploads + "}";
  co_return json_response(200, std::move(out));
}

}  // namespace emulator
