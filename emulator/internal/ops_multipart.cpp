// Multipart uploads of the internal object store: create, part uploads and
// part copies, completion from a "number:etag,..." part list, abort, listing.
#include "emulator/internal/object_rules.h"
#include "emulator/internal/store_call.h"
#include "emulator/json_text.h"
#include "emulator/object_model.h"
#include "platform/json/writer.h"
#include "platform/url/percent.h"

#include <fmt/format.h>

#include <charconv>

namespace emulator::internal {

namespace asio = boost::asio;
using platform::bytes::Bytes;

namespace {

// Keeps multipart uploads in a bucket's upload map from creation until completion or abort.
// Creation stores the request's metadata as a prototype; part requests add numbered parts, from
// the body or from a slice of another object; completion joins the listed parts into a version of
// the key and drops the upload. The handlers finish reading any body before they take the store
// mutex, then hold it to the end, and pointers from find_upload are used under it. A part's bytes
// count in bytes_in_memory while its upload holds it, so replacing, completing and aborting all
// adjust that counter.
constexpr std::int64_t kMaxPartNumber = 10000;
// Limits the body of a completion request to 1048576 bytes, about 104 for each entry if all 10000
// part numbers are listed.
constexpr std::uint64_t kPartListLimit = 1 << 20;

// Removes one pair of surrounding quotes, so quoted and bare tags compare equal. Text without both
// quotes, or a single quote character alone, comes back unchanged.
std::string bare_etag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

// The upload named by the request, for this key.
std::expected<MultipartUpload*, StoreError> find_upload(Call& call, Bucket& b) {
  // The caller must hold the store mutex. The result points into the bucket's map and is valid
  // until that upload is erased.
  auto id = call.upload_id();
  if (!id || id->empty()) return std::unexpected(invalid_argument("the request names no upload"));
  auto it = b.uploads.find(std::string(*id));
  // An upload id used with a different key is answered like an unknown id.
  if (it == b.uploads.end() || it->second.key != call.key) return std::unexpected(no_such_upload());
  return &it->second;
}

// The number is required here: a missing one is refused with the same error as 0 or 10001.
std::expected<std::int64_t, StoreError> part_number_of(const Call& call) {
  auto n = query_number(call, "partNumber");
  if (!n) return std::unexpected(n.error());
  if (!*n || **n < 1 || **n > kMaxPartNumber)
    return std::unexpected(invalid_argument(fmt::format("the part number must be 1 to {}", kMaxPartNumber)));
  return **n;
}

// The same tag goes out twice, without quotes in the first header and as stored in the second.
void add_part_headers(ServerResponse& r, const UploadedPart& p) {
  r.headers.emplace_back("X-Kiv-ETag", bare_etag(p.etag));
  r.headers.emplace_back("ETag", p.etag);
  r.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(p.crc64));
  r.headers.emplace_back("x-kiv-hash-crc32c", std::to_string(p.crc32c));
}

// Runs the data through set_data on a scratch version, so a part gets its checksums and entity tag
// by the same code as a whole object.
UploadedPart make_part(Content data, platform::time::UtcTime now) {
  ObjectVersion v;
  set_data(v, std::move(data));
  return UploadedPart{std::move(v.data), v.crc64, v.crc32c, v.etag, now};
}

// Stores a part under its number, replacing an earlier upload of that number. The caller must hold
// the store mutex.
void keep_part(Call& call, MultipartUpload& upload, std::int64_t number, UploadedPart part) {
  auto& store = call.store();
  // The old part's size has to leave the counter before the part is overwritten. Replacing 5 bytes
  // by 8 raises the counter by 3; without this step it would rise by 8 and the 5 would stay
  // counted for good.
  if (auto old = upload.parts.find(number); old != upload.parts.end())
    store.bytes_in_memory -= old->second.data.size();
  store.bytes_in_memory += part.data.size();
  upload.parts[number] = std::move(part);
}

// One entry of the completion list, before it is matched with the uploaded parts.
struct ListedPart {
  std::int64_t number = 0;
  std::string etag;  // empty: not checked
};

// "1:etag1,2:etag2" (an entry without ":" names the part alone).
std::expected<std::vector<ListedPart>, StoreError> parse_part_list(std::string_view text) {
  // The text "1:abc,2" gives part 1 with tag "abc" and part 2 with an empty tag. The entries keep
  // the order of the text, which later decides the order of the data.
  std::vector<ListedPart> out;
  if (text.empty()) return std::unexpected(invalid_argument("the part list is empty"));
  while (true) {
    const auto comma = text.find(',');
    // Without a further comma the position is npos and substr takes the rest, so the last entry
    // needs no case of its own. The same holds below for an entry without a colon.
    const auto entry = text.substr(0, comma);
    const auto colon = entry.find(':');
    const auto number = entry.substr(0, colon);
    ListedPart p;
    auto r = std::from_chars(number.data(), number.data() + number.size(), p.number);
    // The whole text before the colon must be a number, so "1x" fails. A trailing comma leaves an
    // empty last entry and fails too. The range is not tested here; a number with no uploaded part
    // is refused at completion.
    if (number.empty() || r.ec != std::errc{} || r.ptr != number.data() + number.size())
      return std::unexpected(invalid_argument("a part list entry has no part number: " + std::string(entry)));
    if (colon != std::string_view::npos) p.etag = bare_etag(entry.substr(colon + 1));
    out.push_back(std::move(p));
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

}  // namespace

asio::awaitable<ServerResponse> op_create_multipart(Call& call) {
  ObjectVersion prototype;
  // The metadata is settled now, and a malformed request leaves no upload behind. Completion takes
  // it from the prototype, not from its own request.
  if (auto m = metadata_from_request(call, prototype); !m) co_return error_response(call, m.error());
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  MultipartUpload upload;
  upload.key = call.key;
  upload.upload_id = "up" + call.store().new_id();
  upload.initiated = call.service.now();
  upload.prototype = std::move(prototype);
  // Copied before the upload is moved into the map, because the id is needed as the map key and
  // again in the answer.
  const std::string id = upload.upload_id;
  b->uploads.emplace(id, std::move(upload));
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  (void)w.key("success"), (void)w.int64(1);
  (void)w.key("payload"), (void)w.begin_object();
  (void)w.key("uploadID"), (void)w.string(id);
  (void)w.end_object();
  (void)w.end_object();
  co_return json_response(200, std::move(out));
}

// Stores one part, either from the request body or, with copy set, from a byte range of a stored
// object. The two ways share the part number check, the upload lookup and keep_part.
asio::awaitable<ServerResponse> op_upload_part(Call& call, bool copy) {
  auto number = part_number_of(call);
  if (!number) co_return error_response(call, number.error());
  std::string body;
  if (!copy) {
    // Reading suspends the coroutine, so it happens before the mutex is taken. The digest and
    // memory checks also run first and refuse a body before any state changes.
    auto read = co_await read_body(call, call.config().max_object_size);
    if (!read) co_return error_response(call, read.error());
    if (auto e = check_content_md5(call, *read)) co_return error_response(call, *e);
    if (!memory_allows(call, read->size())) co_return error_response(call, memory_exhausted());
    body = std::move(*read);
  }
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  auto upload = find_upload(call, *b);
  if (!upload) co_return error_response(call, upload.error());
  ServerResponse r;
  if (!copy) {
    auto part = make_part(Content::of(Bytes::from_string(std::move(body))), call.service.now());
    // The headers are taken first, since the part is moved away on the next step.
    add_part_headers(r, part);
    keep_part(call, **upload, *number, std::move(part));
    co_return r;
  }
  // A part copied from a byte range of another object.
  const std::string source_text = platform::url::percent_decode(call.header_or("x-kiv-copy-source"));
  // A view into source_text, which therefore has to outlive the parsing below.
  std::string_view rest = source_text;
  std::string version_id;
  // The query is split off after the first decoding but before the key is decoded again. A
  // question mark that belongs to the key is still "%3F" at this point and is not taken for the
  // start of a query.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    if (!rest.substr(q + 1).starts_with("versionId="))
      co_return error_response(call, invalid_argument("x-kiv-copy-source has an unknown query"));
    // Skips 11 characters, the question mark and the 10 of "versionId=".
    version_id = std::string(rest.substr(q + 11));
    rest = rest.substr(0, q);
  }
  // Searching from 1 passes the leading slash and finds the end of the bucket name. In "/b/k%2Fx"
  // it is at 2, which gives bucket "b" and, after the second decoding, key "k/x".
  const auto slash = rest.find('/', 1);
  if (!rest.starts_with('/') || slash == std::string_view::npos)
    co_return error_response(call, invalid_argument("x-kiv-copy-source names no key"));
  Bucket* sb = find_bucket(call.store(), rest.substr(1, slash - 1));
  if (!sb) co_return error_response(call, no_such_bucket());
  const std::string source_key = platform::url::percent_decode(rest.substr(slash + 1));
  const ObjectVersion* src = version_id.empty() ? find_current(*sb, source_key)
                                                : find_version(*sb, source_key, version_id);
  if (!src || src->delete_marker) co_return error_response(call, no_such_key());
  if (auto e = check_if_match(call, "x-kiv-copy-source-if-match", *src)) co_return error_response(call, *e);
  auto start = query_number(call, "startOffset");
  auto size = query_number(call, "partSize");
  if (!start) co_return error_response(call, start.error());
  if (!size) co_return error_response(call, size.error());
  const std::int64_t first = start->value_or(0);
  const std::int64_t object_size = static_cast<std::int64_t>(src->data.size());
  // A part size of 0 (or none) copies to the end of the source.
  const std::int64_t length = size->value_or(0) == 0 ? object_size - first : **size;
  // Length is compared with what remains after the offset, since adding offset and length could
  // overflow. For a source of 10 bytes and offset 4, no size copies 6 bytes and size 7 is refused.
  // An offset equal to the source size is allowed and gives an empty part.
  if (first < 0 || length < 0 || first > object_size || length > object_size - first)
    co_return error_response(call, StoreError{416, "InvalidRange", "the copied range is outside the source",
                                              "0017-00000013"});
  auto part = make_part(src->data.slice(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(length)),
                        call.service.now());
  add_part_headers(r, part);
  // Sources without a version id get no header.
  if (!src->version_id.empty()) r.headers.emplace_back("x-kiv-copy-source-version-id", src->version_id);
  keep_part(call, **upload, *number, std::move(part));
  co_return r;
}

// Everything that can be refused is checked before the first change, so after an error the upload
// and its parts are still there and the request can be repeated.
asio::awaitable<ServerResponse> op_complete_multipart(Call& call) {
  auto body = co_await read_body(call, kPartListLimit);
  if (!body) co_return error_response(call, body.error());
  auto listed = parse_part_list(*body);
  if (!listed) co_return error_response(call, listed.error());
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  auto upload = find_upload(call, *b);
  if (!upload) co_return error_response(call, upload.error());
  Content data;
  // The data is joined in list order, and uploaded parts that the list leaves out do not enter the
  // object.
  for (const auto& p : *listed) {
    auto it = (*upload)->parts.find(p.number);
    if (it == (*upload)->parts.end())
      co_return error_response(call, StoreError{400, "InvalidPart",
                                                fmt::format("part {} was not uploaded", p.number), "0017-00000014"});
    // Both tags are compared without quotes. An entry that named no tag accepts whatever was
    // uploaded under its number.
    if (!p.etag.empty() && p.etag != bare_etag(it->second.etag))
      co_return error_response(call, StoreError{400, "InvalidPart",
                                                fmt::format("part {} has another entity tag", p.number),
                                                "0017-00000014"});
    data = data.appended(it->second.data);
  }
  // Tested under the same lock that covers the store below, so no other write to the key can come
  // between.
  if (auto e = check_write_conditions(call, find_current(*b, call.key))) co_return error_response(call, *e);
  ObjectVersion v = (*upload)->prototype;
  // Checksums and entity tag are computed over the joined data and replace whatever the prototype
  // held.
  set_data(v, std::move(data));
  v.last_modified = call.service.now();
  // Takes out all parts, listed or not, because erasing the upload drops them together.
  for (const auto& [n, p] : (*upload)->parts) call.store().bytes_in_memory -= p.data.size();
  const std::string id = (*upload)->upload_id;
  const auto& stored = store_version(call.store(), *b, call.key, std::move(v));
  ServerResponse r;
  r.headers.emplace_back("ETag", stored.etag);
  r.headers.emplace_back("x-kiv-hash-crc64ecma", std::to_string(stored.crc64));
  r.headers.emplace_back("x-kiv-hash-crc32c", std::to_string(stored.crc32c));
  if (!stored.version_id.empty()) r.headers.emplace_back("x-kiv-version-id", stored.version_id);
  // The upload goes last, after its prototype, parts and id have been used.
  b->uploads.erase(id);
  co_return r;
}

asio::awaitable<ServerResponse> op_abort_multipart(Call& call) {
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  auto upload = find_upload(call, *b);
  if (!upload) co_return error_response(call, upload.error());
  // The sizes must be read before the erase destroys the parts.
  for (const auto& [n, p] : (*upload)->parts) call.store().bytes_in_memory -= p.data.size();
  b->uploads.erase((*upload)->upload_id);
  co_return empty_response(204);
}

asio::awaitable<ServerResponse> op_list_uploads(Call& call) {
  const std::string prefix(call.get("prefix").value_or(""));
  const std::string delimiter(call.get("delimiter").value_or(""));
  const std::string key_marker(call.get("key-marker").value_or(""));
  const std::string id_marker(call.get("upload-id-marker").value_or(""));
  const std::string encoding(call.get("encoding-type").value_or(""));
  auto max = query_number(call, "max-uploads");
  if (!max) co_return error_response(call, max.error());
  // A missing value gives 1000 and larger ones are cut to 1000; negative ones pass through and are
  // refused on the next line.
  const std::int64_t max_uploads = std::min<std::int64_t>(max->value_or(1000), 1000);
  if (max_uploads < 0) co_return error_response(call, invalid_argument("invalid max-uploads"));
  std::lock_guard lock(call.store().mutex);
  Bucket* b = find_bucket(call.store(), call.bucket);
  if (!b) co_return error_response(call, no_such_bucket());
  // By key, then by upload id.
  std::vector<const MultipartUpload*> uploads;
  // Pointers into the map avoid copying part data. They hold because the mutex stays locked until
  // the answer is built.
  for (const auto& [id, u] : b->uploads) uploads.push_back(&u);
  // The map is ordered by upload id, but paging and folding need key order, where uploads of one
  // group are neighbours.
  std::sort(uploads.begin(), uploads.end(), [](auto* x, auto* y) {
    return std::tie(x->key, x->upload_id) < std::tie(y->key, y->upload_id);
  });
  std::string list, prefixes_text;
  platform::json::Writer lw(list), pw(prefixes_text);
  (void)lw.begin_array();
  (void)pw.begin_array();
  std::vector<std::string> prefixes;
  std::int64_t count = 0;
  bool truncated = false;
  std::string next_key, next_id;
  for (const auto* u : uploads) {
    if (!u->key.starts_with(prefix)) continue;
    // Several uploads can share a key, so the id marker decides within the marker key: ids up to
    // and including it are passed over.
    if (!key_marker.empty() && (u->key < key_marker || (u->key == key_marker && u->upload_id <= id_marker)))
      continue;
    std::string common;
    if (!delimiter.empty())
      if (const auto at = u->key.find(delimiter, prefix.size()); at != std::string::npos)
        common = u->key.substr(0, at + delimiter.size());
    // Must come before the page check, so that more uploads of a group already counted do not mark
    // the page as truncated.
    if (!common.empty() && !prefixes.empty() && prefixes.back() == common) continue;
    if (count == max_uploads) {
      // Set only when a further entry exists beyond a full page.
      truncated = true;
      break;
    }
    ++count;
    next_key = u->key;
    next_id = u->upload_id;
    if (!common.empty()) {
      prefixes.push_back(common);
      (void)pw.begin_object(), (void)pw.key("Prefix"), json_text(pw, common), (void)pw.end_object();
      continue;
    }
    (void)lw.begin_object();
    (void)lw.key("Key"), json_text(lw, u->key);
    (void)lw.key("UploadId"), json_text(lw, u->upload_id);
    (void)lw.key("Owner"), (void)lw.begin_object(), (void)lw.key("ID"), (void)lw.string("emulator"),
        (void)lw.end_object();
    (void)lw.key("StorageClass"), json_text(lw, u->prototype.storage_class);
    (void)lw.key("Initiated"), (void)lw.string(iso_date(u->initiated));
    (void)lw.end_object();
  }
  (void)lw.end_array();
  (void)pw.end_array();
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  (void)w.key("Bucket"), json_text(w, call.bucket);
  (void)w.key("Prefix"), json_text(w, prefix);
  (void)w.key("KeyMarker"), json_text(w, key_marker);
  (void)w.key("UploadIdMarker"), json_text(w, id_marker);
  (void)w.key("MaxUploads"), (void)w.int64(max_uploads);
  (void)w.key("Delimiter"), json_text(w, delimiter);
  (void)w.key("IsTruncated"), (void)w.boolean(truncated);
  (void)w.key("NextKeyMarker"), json_text(w, truncated ? next_key : "");
  (void)w.key("NextUploadIdMarker"), json_text(w, truncated ? next_id : "");
  // The array was built by its own writer and is spliced in as text with a hand-written comma. The
  // last splice below also closes the object, so the writer gets no end_object.
  out += ",\"CommonPrefixes\":" + prefixes_text;
  (void)w.key("EncodingType"), json_text(w, encoding);
  out += ",\"Upload\":" + list + "}";
  co_return json_response(200, std::move(out));
}

}  // namespace emulator::internal
