/*
 * Answers storage client calls from buckets, objects, versions and multipart uploads held in
 * memory, so that tests need no service. An operation first has begin number and journal it, then
 * awaits prelude, which applies the delay, gate and failures scripted for that operation name, and
 * only then takes the state mutex to read or change the stored maps. The mutex is not held across
 * a suspension; helpers of State and those ending in _locked expect the caller to hold it already.
 * Writes go through finish, which derives checksums and the etag from the data, and then store,
 * which also keeps the history of a versioned bucket.
 */
#include "kivnativeclient_core/testing/fake_uni_client.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "kivnativeclient_core/testing/memory_byte_stream.h"
#include "platform/async/time.h"
#include "platform/crc/crc32c.h"
#include "platform/crc/crc64.h"
#include "platform/time/clock.h"

namespace kivnativeclient_core::test_support {

namespace asio = boost::asio;
using orv_kiv_sdk::BucketType;

namespace {

// Piece size of a body stream when no break or hold is scripted for the operation.
constexpr std::size_t kBodyChunk = 64 * 1024;
// Page size of the listings when the caller asks for zero or a negative number of entries.
constexpr std::int64_t kDefaultMaxKeys = 1000;

// One entry in the history of a key: either a stored object or a delete marker.
struct Version {
  std::string version_id;
  // When set, `object` holds no data and only its last_modified, the time of the deletion, is
  // filled in.
  bool delete_marker = false;
  FakeObject object;
};

// The current state of a bucket in `objects`, with the past of its keys in `history`. A deleted
// key leaves `objects` at once but, in a versioned bucket, stays in `history`.
struct Bucket {
  BucketType type = BucketType::Fns;
  bool versioned = false;
  // Current objects only. Listings rely on the map's key order for paging and for finding the keys
  // of one common prefix next to each other.
  std::map<std::string, FakeObject> objects;
  // Versioned buckets: every version and delete marker of a key, oldest first.
  std::map<std::string, std::vector<Version>> history;
};

// One uploaded part, with the etag that the completing call must name to use it.
struct Part {
  std::string data;
  std::string etag;
  std::uint64_t crc64 = 0;
};

// A multipart upload between its creation and its completion or abort. The options and metadata
// given at creation are kept here because they take effect only when the object is assembled.
struct Upload {
  std::string bucket;
  std::string key;
  WriteOptions write_options;
  std::optional<ObjectMeta> meta;
  // By part number, so uploading the same number again replaces the earlier part.
  std::map<std::int64_t, Part> parts;
};

// A failure scripted for one operation name. prelude walks these in the order they were added and
// the first match wins.
struct Failure {
  std::string operation;
  KivError error;
  // Matches the per-operation number that begin hands out, counted from 1; unset matches a call of
  // any number.
  std::optional<int> call_number;
  // An entry that has counted down to 0 stays in the list and is skipped.
  int remaining = -1;  // -1: unlimited
};

// A failure for a single key inside delete_multi_objects, which fails that key while the call as a
// whole succeeds.
struct BatchKeyFailure {
  std::string key;
  std::string code;
  // Each batch entry that hits this failure uses up one; at 0 the key is deleted normally again.
  int remaining = 1;
};

// Builds an error as the service would answer it. The request id is fixed, so failed calls do not
// advance the counter behind the ids of successful ones.
KivError service_error(std::int64_t status, std::string code, std::string message,
                       std::string key = {}) {
  return KivError::server_error({.message = std::move(message),
                                 .code = std::move(code),
                                 .request_id = "fake-error",
                                 .key = std::move(key),
                                 .status_code = status});
}

KivError no_such_bucket(const std::string& bucket) {
  return service_error(404, "NoSuchBucket", "The specified bucket does not exist: " + bucket);
}
KivError no_such_key(const std::string& key) {
  return service_error(404, "NoSuchKey", "The specified key does not exist.", key);
}
KivError no_such_upload(const std::string& upload_id) {
  // With the service's error code number, as the real service answers.
  auto error =
      service_error(404, "NoSuchUpload", "The specified upload does not exist: " + upload_id);
  error.server()->ec = "0019-00000001";
  return error;
}
KivError precondition_failed(const std::string& key) {
  return service_error(412, "PreconditionFailed", "At least one of the preconditions failed.", key);
}
KivError already_exists(const std::string& key) {
  return service_error(409, "ObjectAlreadyExists", "The object already exists.", key);
}

// The quoted etag is the CRC64 as 16 hex digits followed by the size in hex: a CRC of 0x1f over 10
// bytes gives "000000000000001fa" in quotes. It depends on the data alone, so writing the same
// bytes again keeps the etag and an if_match on it still holds.
std::string make_etag(std::string_view data, std::uint64_t crc64) {
  return fmt::format("\"{:016x}{:x}\"", crc64, data.size());
}

// Copies the chunks into one string; a null chunk list reads as an empty body.
std::string join(const ByteChunks& chunks) {
  std::string out;
  if (!chunks) return out;
  for (const auto& chunk : *chunks) out.append(chunk.view());
  return out;
}

// The text serves both as the message and as the cause.
KivError io_error(std::string text) {
  return KivError::client_error_with_cause(text, orv_kiv_sdk::KivErrorCauseKind::IoError, text);
}

// Reads a file from its start, at most `length` bytes. Binary mode keeps line endings as they are
// on disk, so sizes and checksums match the file.
KivResult<std::string> read_file(const std::string& path, std::int64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(io_error("cannot open " + path));
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The length is only an upper bound: of a 10-byte file, 4 gives 4 bytes, 20 gives the 10 there
  // are without an error, and a negative length gives the whole file.
  if (length >= 0 && static_cast<std::uint64_t>(length) < data.size()) data.resize(length);
  return data;
}

// A request body read to its end; none reads as empty.
asio::awaitable<KivResult<std::string>> read_body(platform::bytes::ByteStream* content) {
  if (!content) co_return std::string();
  auto read = co_await read_all(*content);
  // A body that fails while being read becomes the same kind of error as a file that cannot be
  // opened.
  if (!read) co_return std::unexpected(io_error(std::move(read.error())));
  co_return std::move(*read);
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" over an object of `size` bytes:
// [begin, end) or an error.
KivResult<std::pair<std::size_t, std::size_t>> parse_range(const std::string& range,
                                                           std::size_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!range.starts_with(kPrefix)) return orv_kiv_sdk::fail("invalid range format");
  const std::string bounds = range.substr(kPrefix.size());
  const auto dash = bounds.find('-');
  if (dash == std::string::npos) return orv_kiv_sdk::fail("invalid range format");
  const std::string first = bounds.substr(0, dash);
  const std::string last = bounds.substr(dash + 1);
  // Takes digits only. stoull by itself would also accept leading spaces and signs, and would stop
  // silently at trailing text.
  auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoull(text);
  };
  std::uint64_t begin = 0;
  // The header counts its last byte in, while the code works with an exclusive end; without an
  // upper bound the range runs to the end of the object.
  std::uint64_t end = size;  // exclusive
  if (first.empty()) {
    auto n = number(last);
    if (!n) return orv_kiv_sdk::fail("invalid range format");
    // A suffix range counts from the end: "bytes=-4" over 10 bytes begins at 6. A suffix as long
    // as the object or longer means the whole object.
    begin = *n >= size ? 0 : size - *n;
  } else {
    auto a = number(first);
    if (!a) return orv_kiv_sdk::fail("invalid range format");
    begin = *a;
    if (!last.empty()) {
      auto b = number(last);
      if (!b || *b < *a) return orv_kiv_sdk::fail("invalid range format");
      // Turns the inclusive last byte into an exclusive end and clamps it to the object: over 10
      // bytes, "bytes=2-5" gives [2, 6) and "bytes=2-99" gives [2, 10).
      end = std::min<std::uint64_t>(*b + 1, size);
    }
  }
  // A well-formed range that begins at or past the end is answered as the service does, with 416,
  // unlike a malformed one, which is a plain client error. Over 10 bytes this hits "bytes=10-" and
  // also "bytes=-0", whose start works out as 10.
  if (begin >= size && size > 0) {
    return std::unexpected(service_error(416, "InvalidRange", "The requested range is invalid."));
  }
  return std::pair<std::size_t, std::size_t>(begin, std::max(begin, end));
}

// Copies into `body` only the bytes of `data` in the range asked for (all of
// them when none is): the "Content-Range" text, empty when no range is asked for.
KivResult<std::string> copy_range(const std::string& data, const std::optional<std::string>& range,
                                  std::string& body) {
  if (!range || range->empty()) {
    body = data;
    return std::string();
  }
  auto r = parse_range(*range, data.size());
  if (!r) return std::unexpected(std::move(r.error()));
  body.assign(data, r->first, r->second - r->first);
  // Back to an inclusive last byte for the header text: [2, 6) of 10 bytes reads "bytes 2-5/10".
  return fmt::format("bytes {}-{}/{}", r->first, r->second == 0 ? 0 : r->second - 1, data.size());
}

// Cuts `body` to the range asked for, as copy_range.
KivResult<std::string> cut_to_range(std::string& body, const std::optional<std::string>& range) {
  // The cut goes to a string of its own because copy_range reads its source while writing the
  // result. `body` is replaced only on success, so a bad range leaves it as it was.
  std::string cut;
  auto content_range = copy_range(body, range, cut);
  if (content_range) body = std::move(cut);
  return content_range;
}

// The common prefix `key` rolls up into, if any.
std::optional<std::string> common_prefix_of(const std::string& key, const std::string& prefix,
                                            const std::string& delimiter) {
  // The search for the delimiter starts behind `prefix`, so delimiters inside the prefix do not
  // count. With prefix "a/" and delimiter "/", the key "a/b/c" rolls up into "a/b/", while "a/b"
  // has no common prefix and is listed itself. The key must already be known to start with
  // `prefix`.
  if (delimiter.empty()) return std::nullopt;
  const auto pos = key.find(delimiter, prefix.size());
  if (pos == std::string::npos) return std::nullopt;
  return key.substr(0, pos + delimiter.size());
}

// A flag as the call journal records it.
std::string flag(bool on) { return on ? "true" : "false"; }

// The keys of a bucket that start with `prefix`, in order.
std::vector<std::string> keys_under(const Bucket& b, const std::string& prefix) {
  // Returns copies of the keys, so that a caller can remove and store objects while it goes
  // through the list. An empty prefix matches the whole bucket.
  std::vector<std::string> out;
  for (const auto& [k, _] : b.objects) {
    if (k.starts_with(prefix)) out.push_back(k);
  }
  return out;
}

// Any type of cancellation counts, be it terminal, partial or total.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// The stored world, the scripting and the journal behind one mutex. The methods below do not lock:
// the mutex is not recursive, so they would deadlock if they did, and their callers must hold it.
// Pointers they return lead into the maps and are good only while the lock is held.
struct FakeUniClient::State {
  mutable std::mutex mutex;
  std::map<std::string, Bucket> buckets;
  std::map<std::string, Upload> uploads;
  std::vector<FakeCall> journal;
  // Calls begun so far for each operation name, including those that later fail or are cancelled.
  std::map<std::string, int> counts;
  std::vector<Failure> failures;
  std::vector<BatchKeyFailure> batch_failures;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::map<std::string, std::shared_ptr<FakeGate>> gates;
  // Unset until credentials are refreshed; then access key, secret key and security token in that
  // order, the token empty when none was given.
  std::optional<std::vector<std::string>> credentials;
  // One counter feeds request ids, version ids and upload ids, so numbers within one kind of id
  // can have gaps. The ids are zero-padded to six digits, which makes their text order the order
  // of creation up to that width.
  std::uint64_t next_id = 1;
  // Read by finish when an object is written, so a change affects later writes and not objects
  // already stored.
  bool report_crc32c = true;
  std::set<std::string> crc64_omitted;
  // Operations whose calls switch off cancellation in prelude and so run on after the caller has
  // given up.
  std::set<std::string> finish_when_abandoned;
  // Bytes missing from the end of the bodies an operation sends.
  std::map<std::string, std::size_t> short_bodies;
  // How the next bodies of an operation are cut into pieces and made to fail part way.
  struct BodyBreak {
    std::size_t piece_size = 0;
    std::size_t break_at = 0;
    std::string error;
    // Bodies still to be broken. At 0 the entry stays but the operation sends whole bodies again.
    int times = 0;
    // The failure is held back until the read is cancelled instead of coming at once.
    bool held = false;
  };
  std::map<std::string, BodyBreak> body_breaks;

  // An answer of `operation` as the scripting shapes it.
  template <class Output>
  KivResult<Output> answer(const std::string& operation, KivResult<Output> out) const {
    // Changes only a successful reply, dropping the checksum from both the field and the header so
    // that the two agree. The stored object keeps its checksum, and a later read still reports it.
    if (out && crc64_omitted.contains(operation)) {
      out->crc64 = 0;
      out->request_info.header.erase("x-kiv-hash-crc64ecma");
    }
    return out;
  }
  // The body `operation` sends of `body`.
  void cut_body(const std::string& operation, std::string& body) const {
    auto it = short_bodies.find(operation);
    // The min keeps the unsigned subtraction from wrapping: 3 missing of 10 leaves 7 bytes, and 20
    // missing of 10 leaves an empty body.
    if (it != short_bodies.end()) body.resize(body.size() - std::min(it->second, body.size()));
  }

  // The body stream `operation` answers with; run under the lock.
  ByteStreamPtr body_stream(const std::string& operation, std::string body) {
    auto it = body_breaks.find(operation);
    if (it == body_breaks.end() || it->second.times <= 0)
      return std::make_unique<MemoryByteStream>(std::move(body), kBodyChunk);
    // Used up when a body is handed out, whether or not the reader ever gets as far as the break.
    --it->second.times;
    auto stream = std::make_unique<MemoryByteStream>(std::move(body), it->second.piece_size,
                                                     it->second.break_at, it->second.error);
    if (it->second.held) stream->hold_failure_until_cancelled();
    return stream;
  }

  // Looks up without creating, unlike operator[], so asking for an unknown bucket gives null and
  // leaves the map alone.
  Bucket* bucket(const std::string& name) {
    auto it = buckets.find(name);
    return it == buckets.end() ? nullptr : &it->second;
  }

  // The current object of a key, or the service's error for a missing bucket or key.
  KivResult<FakeObject*> current(const std::string& bucket_name, const std::string& key) {
    // The pointer is to the stored object itself, so callers such as set_object_meta and
    // put_object_tags change it in place.
    Bucket* b = bucket(bucket_name);
    if (!b) return std::unexpected(no_such_bucket(bucket_name));
    auto it = b->objects.find(key);
    if (it == b->objects.end()) return std::unexpected(no_such_key(key));
    return &it->second;
  }

  // What a read names: the stored version `version_id` when one is given, else
  // the current object.
  KivResult<const FakeObject*> readable(const std::string& bucket_name, const std::string& key,
                                        const std::optional<std::string>& version_id) {
    Bucket* b = bucket(bucket_name);
    if (!b) return std::unexpected(no_such_bucket(bucket_name));
    const FakeObject* found = nullptr;
    // An empty version id counts as none given, and the current object is read.
    if (version_id && !version_id->empty()) {
      for (const auto& v : b->history[key]) {
        // A delete marker cannot be read: naming its version id ends in NoSuchKey, just like an id
        // that does not exist.
        if (v.version_id == *version_id && !v.delete_marker) found = &v.object;
      }
    } else if (auto it = b->objects.find(key); it != b->objects.end()) {
      found = &it->second;
    }
    if (!found) return std::unexpected(no_such_key(key));
    return found;
  }

  // An upload in progress, which must belong to `bucket_name` and `key`.
  KivResult<Upload*> upload(const std::string& bucket_name, const std::string& key,
                            const std::string& upload_id) {
    auto it = uploads.find(upload_id);
    // An id that exists but belongs to another bucket or key is answered exactly like an unknown
    // one.
    if (it == uploads.end() || it->second.bucket != bucket_name || it->second.key != key) {
      return std::unexpected(no_such_upload(upload_id));
    }
    return &it->second;
  }

  // Derives the checksums, etag and modification time from the data. Call it once the data is
  // final and before building a reply or storing, as both copy these fields. The etag is made from
  // the CRC64, so that has to come first.
  void finish(FakeObject& object) {
    object.crc64 = platform::crc::crc64(object.data);
    object.crc32c =
        report_crc32c ? std::optional(platform::crc::crc32c(object.data)) : std::nullopt;
    object.etag = make_etag(object.data, object.crc64);
    object.last_modified = platform::time::now_utc();
  }

  // Stores the current object of a key, keeping the history of a versioned bucket.
  void store(Bucket& b, const std::string& key, FakeObject object) {
    if (b.versioned) {
      // The id is set before the object is copied into the history, so the history entry and the
      // current object carry the same one.
      object.version_id = fmt::format("v{:06}", next_id++);
      b.history[key].push_back({object.version_id, false, object});
    }
    // Moved only here, after the history has taken its copy.
    b.objects[key] = std::move(object);
  }

  // Deletes the current object of a key. In a versioned bucket the data stays in the history and a
  // delete marker goes on top as the newest entry; a key with no current object gets no marker.
  // Removing a missing key does nothing.
  void remove(Bucket& b, const std::string& key) {
    if (b.versioned && b.objects.contains(key)) {
      FakeObject marker;
      marker.last_modified = platform::time::now_utc();
      b.history[key].push_back({fmt::format("v{:06}", next_id++), true, marker});
    }
    b.objects.erase(key);
  }
};

// One call of the fake: its journal entry is made at the start; a call that is
// dropped or cancelled before it reaches the stored world counts as abandoned.
class FakeUniClient::Call {
 public:
  // Made by begin, which supplies the number already written to the journal.
  Call(FakeUniClient* owner, std::string operation, int number)
      : owner_(owner), operation_(std::move(operation)), number_(number) {}
  // A copy would run the destructor a second time and count one abandoned call twice. begin can
  // still return a Call by value because the result is constructed in place.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // Also runs when the coroutine frame is destroyed while suspended, which is how a dropped call
  // gets counted without any code of the operation running.
  ~Call() {
    if (!completed_) ++owner_->cancelled_;
  }
  // Called by prelude once the delay and the gate are behind, before scripted failures are looked
  // at; a call that fails by script is therefore not an abandoned one.
  void complete() { completed_ = true; }
  const std::string& operation() const { return operation_; }
  int number() const { return number_; }

 private:
  // Not owned. The destructor writes through it, so the fake must outlive every call still in
  // flight.
  FakeUniClient* owner_;
  std::string operation_;
  int number_;
  bool completed_ = false;
};

// The backend type affects only the text of refusals and the name of the directory header; the
// stored world is the same for all types.
FakeUniClient::FakeUniClient(BackendType type) : type_(type), state_(std::make_unique<State>()) {}
FakeUniClient::~FakeUniClient() = default;

// For an existing bucket this changes the type and versioning and keeps the objects already there.
void FakeUniClient::add_bucket(std::string bucket, BucketType type, bool versioned) {
  std::lock_guard lock(state_->mutex);
  auto& b = state_->buckets[std::move(bucket)];
  b.type = type;
  b.versioned = versioned;
}

// Seeds an object directly, without a journal entry and without delays, gates or failures, and
// creates the bucket if it is missing. Checksums, etag and modification time in `fields` are
// overwritten with those of `data`; the other fields, such as metadata, tags and object type, are
// kept.
FakeObject FakeUniClient::put(std::string bucket, std::string key, std::string data,
                              FakeObject fields) {
  std::lock_guard lock(state_->mutex);
  Bucket& b = state_->buckets[bucket];
  fields.data = std::move(data);
  state_->finish(fields);
  state_->store(b, key, fields);
  // Read back from the bucket, because store sets the version id on its own copy and not on
  // `fields`.
  return b.objects[key];
}

// Returns a copy, which stays as it is when the fake changes afterwards. A missing bucket and a
// missing key both give nullopt.
std::optional<FakeObject> FakeUniClient::object(std::string_view bucket,
                                                std::string_view key) const {
  std::lock_guard lock(state_->mutex);
  auto b = state_->buckets.find(std::string(bucket));
  if (b == state_->buckets.end()) return std::nullopt;
  auto o = b->second.objects.find(std::string(key));
  if (o == b->second.objects.end()) return std::nullopt;
  return o->second;
}

// Sorted by key; an unknown bucket gives an empty list, not an error.
std::vector<std::string> FakeUniClient::keys(std::string_view bucket) const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  auto b = state_->buckets.find(std::string(bucket));
  if (b == state_->buckets.end()) return out;
  for (const auto& [key, _] : b->second.objects) out.push_back(key);
  return out;
}

// Uploads neither completed nor aborted, sorted by id.
std::vector<std::string> FakeUniClient::upload_ids(std::string_view bucket) const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, upload] : state_->uploads) {
    if (upload.bucket == bucket) out.push_back(id);
  }
  return out;
}

// Takes effect for objects written from now on.
void FakeUniClient::set_report_crc32c(bool report) {
  std::lock_guard lock(state_->mutex);
  state_->report_crc32c = report;
}

// Lasts for the life of the fake. The name must be the one the operation passes to begin, which
// for some methods is shorter than the method name, such as "put_object_from_buffer".
void FakeUniClient::omit_crc64(std::string operation) {
  std::lock_guard lock(state_->mutex);
  state_->crc64_omitted.insert(std::move(operation));
}

// A later call for the same operation replaces the number, and 0 restores whole bodies.
void FakeUniClient::shorten_body(std::string operation, std::size_t missing) {
  std::lock_guard lock(state_->mutex);
  state_->short_bodies[std::move(operation)] = missing;
}

void FakeUniClient::break_bodies(std::string operation, std::size_t piece_size,
                                 std::size_t break_at, std::string error, int times) {
  std::lock_guard lock(state_->mutex);
  // Breaks and holds share one entry per operation, so this also replaces an earlier hold_bodies;
  // `held` is left out and stays false.
  state_->body_breaks[std::move(operation)] = {piece_size, break_at, std::move(error), times};
}

void FakeUniClient::hold_bodies(std::string operation, std::size_t piece_size, std::size_t hold_at,
                                std::string error, int times) {
  std::lock_guard lock(state_->mutex);
  // As in break_bodies, except that the last field makes the stream wait for cancellation before
  // it reports the error.
  state_->body_breaks[std::move(operation)] = {piece_size, hold_at, std::move(error), times, true};
}

// Stays in force until clear_failures. With a call number only that one call fails: 2 lets the
// first call through, fails the second and lets the third through.
void FakeUniClient::fail(std::string operation, KivError error, std::optional<int> call_number) {
  std::lock_guard lock(state_->mutex);
  state_->failures.push_back({std::move(operation), std::move(error), call_number, -1});
}

// Fails the next `times` calls of the operation and then lets them through. Two entries for one
// operation do not overlap: the one added first is used up before the second begins.
void FakeUniClient::fail_next(std::string operation, KivError error, int times) {
  std::lock_guard lock(state_->mutex);
  state_->failures.push_back({std::move(operation), std::move(error), std::nullopt, times});
}

// Drops the scripted errors for whole calls and for batch keys. Delays, gates, body scripts and
// the call counts stay, so a later fail with a call number still counts from the very first call.
void FakeUniClient::clear_failures() {
  std::lock_guard lock(state_->mutex);
  state_->failures.clear();
  state_->batch_failures.clear();
}

// A delay of zero switches it off again, since prelude sleeps only for a positive one.
void FakeUniClient::set_delay(std::string operation, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->delays[std::move(operation)] = delay;
}

// Entries for the same key add up and are used in the order they were added.
void FakeUniClient::fail_batch_key(std::string key, std::string code, int times) {
  std::lock_guard lock(state_->mutex);
  state_->batch_failures.push_back({std::move(key), std::move(code), times});
}

// The first request creates the gate, and a new gate is closed: from then on calls of the
// operation are held until the test opens it. Later requests return the same gate, and the shared
// pointer stays usable whatever happens to the fake.
std::shared_ptr<FakeGate> FakeUniClient::gate(std::string operation) {
  std::lock_guard lock(state_->mutex);
  auto& gate = state_->gates[std::move(operation)];
  if (!gate) gate = std::make_shared<FakeGate>();
  return gate;
}

// Lets a test see a write take effect although its caller was cancelled. Only calls that enter
// prelude after this are covered.
void FakeUniClient::finish_when_abandoned(std::string operation) {
  std::lock_guard lock(state_->mutex);
  state_->finish_when_abandoned.insert(std::move(operation));
}

// A snapshot, so a test can look through it while other calls go on.
std::vector<FakeCall> FakeUniClient::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->journal;
}

std::vector<FakeCall> FakeUniClient::calls(std::string_view operation) const {
  std::vector<FakeCall> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& c : state_->journal) {
    if (c.operation == operation) out.push_back(c);
  }
  return out;
}

// Includes calls that are still held, failed or were abandoned, because counting happens in begin.
int FakeUniClient::call_count(std::string_view operation) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->counts.find(std::string(operation));
  return it == state_->counts.end() ? 0 : it->second;
}

std::optional<std::vector<std::string>> FakeUniClient::credentials() const {
  std::lock_guard lock(state_->mutex);
  return state_->credentials;
}

// Opens an operation: counts it, journals it with its arguments and returns the Call that watches
// for abandonment. It runs before any waiting, so a test sees a call in the journal while that
// call is still held at a gate.
FakeUniClient::Call FakeUniClient::begin(std::string operation, std::string bucket, std::string key,
                                         std::map<std::string, std::string> args) {
  std::lock_guard lock(state_->mutex);
  // Numbered under the same lock as the journal entry, so the journal order and the numbers of one
  // operation agree. The first call gets 1.
  const int number = ++state_->counts[operation];
  // The name is copied here because it is moved into the Call just below.
  state_->journal.push_back(
      {operation, std::move(bucket), std::move(key), std::move(args), number});
  return Call(this, std::move(operation), number);
}

// Applies what is scripted for the operation, in fixed order: cancellation setting, delay, gate,
// failure. nullopt means the operation may go on; an error is to be returned as it is. It must be
// awaited without the mutex held.
asio::awaitable<std::optional<KivError>> FakeUniClient::prelude(Call& call) {
  std::chrono::milliseconds delay{0};
  std::shared_ptr<FakeGate> gate;
  bool survives = false;
  {
    // Only copies the script under the lock and lets go before waiting. A lock held over a
    // suspension would stall the test thread that wants to open the gate through this fake.
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->delays.find(call.operation()); it != state_->delays.end()) {
      delay = it->second;
    }
    if (auto it = state_->gates.find(call.operation()); it != state_->gates.end()) {
      gate = it->second;
    }
    survives = state_->finish_when_abandoned.contains(call.operation());
  }
  if (survives) {
    // Must come before the sleep and the gate, which would otherwise still react to a
    // cancellation. The setting belongs to the running coroutine chain and not to this function,
    // so it also covers the rest of the operation after prelude returns, such as reading a request
    // body.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  }
  if (delay.count() > 0) {
    co_await platform::async::sleep(delay);
    // The sleep can end early through cancellation, so the state is asked before going on.
    // Returning here leaves the call incomplete, and its destructor counts it as abandoned.
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return KivError::client_error("fake call cancelled");
    }
  }
  // A gate that gives up on cancellation also leaves the call incomplete, so it is counted the
  // same way as one cancelled in the delay.
  if (gate && !co_await gate->pass()) co_return KivError::client_error("fake call cancelled");

  call.complete();
  std::lock_guard lock(state_->mutex);
  // With two failures left, say, calls 1 and 2 get the error and call 3 gets through. Failures are
  // looked up only now, after the waiting, so one scripted while a call is held at its gate still
  // hits that call.
  for (auto& f : state_->failures) {
    if (f.operation != call.operation() || f.remaining == 0) continue;
    if (f.call_number && *f.call_number != call.number()) continue;
    // An unlimited entry stays at -1 and matches again next time, which is why the error is copied
    // out and not moved.
    if (f.remaining > 0) --f.remaining;
    co_return f.error;
  }
  co_return std::nullopt;
}

// Draws from next_id without locking, so the caller must hold the mutex. The headers passed in are
// kept and the request id is added, the same text going into the field and the header.
UniRequestInfo FakeUniClient::next_request_info(HeaderMap header) {
  std::string id = fmt::format("fake-{:06}", state_->next_id++);
  header.emplace("x-kiv-request-id", id);
  return {.request_id = std::move(id), .header = std::move(header), .status_code = 200};
}

// The client error of operations that this fake does not offer for any backend type; only the
// client name in the text depends on the type, with "dravik_kiv" for whatever is neither of the
// two named ones.
KivError FakeUniClient::refuse(std::string_view operation) const {
  std::string_view client = type_ == BackendType::OrvaneKiv   ? "kiv"
                            : type_ == BackendType::OrvanePel ? "pel"
                                                              : "dravik_kiv";
  return KivError::client_error_from_string(
      fmt::format("{} not supported for {} client", operation, client));
}

std::string_view FakeUniClient::directory_header_name() const {
  return type_ == BackendType::OrvanePel ? kPelDirectoryHeader : kKivDirectoryHeader;
}

namespace {

// Headers describing the whole stored object, whatever range a read asked for. Optional properties
// get a header only when they are set.
HeaderMap object_headers(const FakeObject& o, std::string_view key,
                         std::string_view directory_header) {
  HeaderMap h{{"etag", o.etag},
              {"content-length", std::to_string(o.data.size())},
              {"x-kiv-hash-crc64ecma", std::to_string(o.crc64)},
              {"x-kiv-object-type", o.object_type}};
  if (o.crc32c) h.emplace("x-kiv-hash-crc32c", std::to_string(*o.crc32c));
  if (o.storage_class) h.emplace("x-kiv-storage-class", std::string(to_text(*o.storage_class)));
  if (!o.version_id.empty()) h.emplace("x-kiv-version-id", o.version_id);
  // A key that ends in a slash stands for a directory and is marked with the header name of the
  // backend in use.
  if (key.ends_with('/')) h.emplace(std::string(directory_header), "true");
  return h;
}

// The view of an object used by both head_object and list_objects. is_dir is left unset; callers
// have the trailing slash of the key or the directory header to go by.
UniObject to_uni_object(const std::string& bucket, const std::string& key, const FakeObject& o) {
  return {.bucket = bucket,
          .key = key,
          .etag = o.etag,
          .object_type = o.object_type,
          .website_redirect_location = o.website_redirect_location,
          .meta = o.meta,
          .crc32c = o.crc32c,
          .size = static_cast<std::int64_t>(o.data.size()),
          .crc64 = o.crc64,
          .last_modified = o.last_modified,
          .is_dir = std::nullopt,
          .storage_class = o.storage_class};
}

// Lays options over an object and leaves fields alone whose option is absent. copy_object depends
// on that to carry over the storage class and redirect of its source.
void apply_write_options(FakeObject& o, const WriteOptions& w,
                         const std::optional<ObjectMeta>& meta) {
  if (meta) o.meta = *meta;
  // The directive is an instruction for the request and not a property of the object, so it is not
  // stored.
  o.meta.metadata_directive.reset();
  // Applied after the metadata, so an explicit content type wins over the one inside `meta`.
  if (w.content_type && !w.content_type->empty()) o.meta.content_type = *w.content_type;
  if (w.storage_class) o.storage_class = orv_kiv_sdk::storage_class_from_text(*w.storage_class);
  if (w.website_redirect_location) o.website_redirect_location = *w.website_redirect_location;
}

// The conditions of a write. Run it before changing anything, so that a refused write leaves the
// bucket as it was.
KivResult<void> check_write(const Bucket& b, const std::string& key, const WriteOptions& w) {
  auto it = b.objects.find(key);
  if (w.forbid_overwrite && it != b.objects.end()) return std::unexpected(already_exists(key));
  // if_match needs an existing object: a missing key fails the precondition just as a different
  // etag does.
  if (w.if_match && (it == b.objects.end() || it->second.etag != *w.if_match)) {
    return std::unexpected(precondition_failed(key));
  }
  return {};
}

}  // namespace

// --- Buckets.

UniTask<UniRequestInfo> FakeUniClient::create_bucket(std::string bucket, std::string bucket_type) {
  // The setup of most operations: begin journals the call, prelude may end it with a scripted
  // error, and only then is the bucket looked at. `call` has to live to the end of the coroutine,
  // since its destructor does the counting.
  auto call = begin("create_bucket", bucket, "", {{"bucket_type", bucket_type}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  if (state_->bucket(bucket)) {
    co_return std::unexpected(service_error(409, "BucketAlreadyExists", "bucket exists"));
  }
  // Any text other than "hns" gives the Fns type. The new bucket is unversioned; a versioned one
  // comes from add_bucket.
  state_->buckets[bucket].type = bucket_type == "hns" ? BucketType::Hns : BucketType::Fns;
  co_return next_request_info();
}

UniTask<UniRequestInfo> FakeUniClient::delete_bucket(std::string bucket) {
  auto call = begin("delete_bucket", bucket, "");
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  Bucket* b = state_->bucket(bucket);
  if (!b) co_return std::unexpected(no_such_bucket(bucket));
  // Only current objects keep a bucket from being deleted. A versioned bucket whose keys are all
  // deleted counts as empty, and its history goes with it.
  if (!b->objects.empty()) {
    co_return std::unexpected(service_error(409, "BucketNotEmpty", "bucket is not empty"));
  }
  state_->buckets.erase(bucket);
  co_return next_request_info();
}

UniTask<UniHeadBucketOutput> FakeUniClient::head_bucket(std::string bucket) {
  auto call = begin("head_bucket", bucket, "");
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  Bucket* b = state_->bucket(bucket);
  if (!b) co_return std::unexpected(no_such_bucket(bucket));
  // Only the name and the type come from the stored bucket; the other fields are fixed.
  co_return UniHeadBucketOutput{.name = bucket,
                                .creation_date = "",
                                .az_redundancy = "single-az",
                                .bucket_type = std::string(to_text(b->type)),
                                .project_name = "",
                                .request_info = next_request_info()};
}

UniTask<UniBucketTypeOutput> FakeUniClient::get_bucket_type(std::string bucket) {
  auto call = begin("get_bucket_type", bucket, "");
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  Bucket* b = state_->bucket(bucket);
  if (!b) co_return std::unexpected(no_such_bucket(bucket));
  co_return UniBucketTypeOutput{.bucket_type = b->type, .request_info = next_request_info()};
}

// Refused for every backend type. It still passes through prelude, so a test can delay the call or
// have a scripted error take the place of the refusal.
UniTask<UniBucketQuotaOutput> FakeUniClient::get_bucket_quota(std::string bucket) {
  auto call = begin("get_bucket_quota", bucket, "");
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  co_return std::unexpected(refuse("get_bucket_quota"));
}

UniTask<UniListBucketsOutput> FakeUniClient::list_buckets(std::optional<std::string>,
                                                          std::optional<std::string>) {
  // The two arguments are ignored: the answer is one page with every bucket, sorted by name.
  auto call = begin("list_buckets", "", "");
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  UniListBucketsOutput out;
  for (const auto& [name, b] : state_->buckets) {
    out.buckets.push_back({.name = name, .bucket_type = std::string(to_text(b.type))});
  }
  out.request_info = next_request_info();
  co_return out;
}

UniTask<UniListNamespacesOutput> FakeUniClient::list_namespaces(std::string instance_id,
                                                                std::int64_t, std::string,
                                                                std::string, std::string) {
  // Journals the instance id and is then refused; a scripted failure still comes first.
  auto call = begin("list_namespaces", "", "", {{"instance_id", instance_id}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  co_return std::unexpected(refuse("list_namespaces"));
}

UniTask<UniGetNamespaceOutput> FakeUniClient::get_namespace(std::string instance_id,
                                                            std::string space) {
  auto call = begin("get_namespace", "", "", {{"instance_id", instance_id}, {"space", space}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  co_return std::unexpected(refuse("get_namespace"));
}

// --- Listings.

UniTask<UniListObjectsOutput> FakeUniClient::list_objects(std::string bucket, std::string prefix,
                                                          std::int64_t max_keys,
                                                          std::string delimiter,
                                                          std::string continuation_token,
                                                          std::string start_after, bool list_meta) {
  // list_meta is only journaled: the entries carry their metadata whether or not it was asked for.
  auto call = begin("list_objects", bucket, "",
                    {{"prefix", prefix},
                     {"max_keys", std::to_string(max_keys)},
                     {"delimiter", delimiter},
                     {"continuation_token", continuation_token},
                     {"start_after", start_after},
                     {"list_meta", flag(list_meta)}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  Bucket* b = state_->bucket(bucket);
  if (!b) co_return std::unexpected(no_such_bucket(bucket));

  // Tokens are opaque to callers: "K" + the last key, or "P" + the last common prefix.
  std::string after = start_after;
  std::string skip_prefix;
  // A continuation token takes the place of start_after, which counts only for the first page.
  if (!continuation_token.empty()) {
    if (continuation_token[0] == 'P') {
      // After a rolled-up prefix the next page must pass over every key below it, not just the
      // prefix text, so the prefix is remembered for the loop as well.
      skip_prefix = continuation_token.substr(1);
      after = skip_prefix;
    } else {
      after = continuation_token.substr(1);
    }
  }
  const std::int64_t limit = max_keys > 0 ? max_keys : kDefaultMaxKeys;
  UniListObjectsOutput out;
  std::int64_t count = 0;
  std::string last_token;
  // upper_bound starts strictly behind `after`, so the last key of the previous page is not listed
  // twice.
  auto it = after.empty() ? b->objects.begin() : b->objects.upper_bound(after);
  for (; it != b->objects.end(); ++it) {
    const std::string& key = it->first;
    if (!key.starts_with(prefix)) {
      // Keys are sorted, so once a key lies behind the prefix without starting with it, no later
      // one can match. With prefix "b", "a" is passed over and "c" ends the walk.
      if (key > prefix) break;
      continue;
    }
    if (!skip_prefix.empty() && key.starts_with(skip_prefix)) continue;
    const std::optional<std::string> common = common_prefix_of(key, prefix, delimiter);
    // Keys of one group are neighbours, so comparing with the last prefix is enough. This has to
    // come before the limit check: further keys of a group already listed must not mark the page
    // as truncated.
    if (common && !out.common_prefixes.empty() && out.common_prefixes.back().prefix == *common) {
      continue;
    }
    // Truncation is noted only when one more entry is really there. With a limit of 2, delimiter
    // "/" and keys a, b/1, b/2, c, the page holds a and "b/", c finds the page full, and the token
    // is "Pb/". The next page skips b/1 and b/2 and lists c.
    if (count == limit) {
      out.is_truncated = true;
      break;
    }
    ++count;
    if (common) {
      out.common_prefixes.push_back({.prefix = *common});
      last_token = "P" + *common;
    } else {
      out.objects.push_back(to_uni_object(bucket, key, it->second));
      last_token = "K" + key;
    }
  }
  // A complete listing leaves the token empty.
  if (out.is_truncated) out.next_continuation_token = last_token;
  out.request_info = next_request_info();
  co_return out;
}

UniTask<UniListVersionsOutput> FakeUniClient::list_versions(std::string bucket, std::string prefix,
                                                            std::int64_t max_keys,
                                                            std::string delimiter,
                                                            std::string key_marker,
                                                            std::string version_id_marker) {
  auto call = begin("list_versions", bucket, "",
                    {{"prefix", prefix},
                     {"max_keys", std::to_string(max_keys)},
                     {"delimiter", delimiter},
                     {"key_marker", key_marker},
                     {"version_id_marker", version_id_marker}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  Bucket* b = state_->bucket(bucket);
  if (!b) co_return std::unexpected(no_such_bucket(bucket));

  // Every key with its versions, newest first; unversioned buckets have one
  // version "null" per object.
  std::map<std::string, std::vector<Version>> all;
  // Taken from the history, so keys that are deleted at present still appear here with their
  // versions and delete markers.
  if (b->versioned) {
    for (const auto& [key, versions] : b->history) {
      all[key] = std::vector<Version>(versions.rbegin(), versions.rend());
    }
  } else {
    // Built as a one-entry list, so that the loop below can treat both kinds of bucket alike.
    for (const auto& [key, o] : b->objects) all[key].push_back({"null", false, o});
  }

  const std::int64_t limit = max_keys > 0 ? max_keys : kDefaultMaxKeys;
  UniListVersionsOutput out;
  std::int64_t count = 0;
  std::string last_key;
  std::string last_version;
  for (const auto& [key, versions] : all) {
    if (!key.starts_with(prefix)) continue;
    if (!key_marker.empty() && key < key_marker) continue;
    // A key marker without a version marker means that this key was finished, so the listing
    // resumes with the next one.
    if (!key_marker.empty() && key == key_marker && version_id_marker.empty()) continue;
    const std::optional<std::string> common = common_prefix_of(key, prefix, delimiter);
    if (common) {
      // As in list_objects, a group counts once, and its other keys are passed over before the
      // limit is checked.
      if (!out.common_prefixes.empty() && out.common_prefixes.back().prefix == *common) continue;
      if (count == limit) {
        out.is_truncated = true;
        break;
      }
      ++count;
      out.common_prefixes.push_back({.prefix = *common});
      last_key = key;
      last_version = versions.back().version_id;
      continue;
    }
    // With both markers the listing resumes inside the key, behind the named version: for v3, v2,
    // v1 and the marker v2, only v1 is left.
    bool skipping = key == key_marker && !version_id_marker.empty();
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const Version& v = versions[i];
      if (skipping) {
        if (v.version_id == version_id_marker) skipping = false;
        continue;
      }
      // Versions and delete markers share one limit, so a page can end in the middle of a key.
      if (count == limit) {
        out.is_truncated = true;
        break;
      }
      ++count;
      last_key = key;
      last_version = v.version_id;
      if (v.delete_marker) {
        // The versions run newest first, so index 0 is the latest, and that holds for a delete
        // marker too: the latest entry of a deleted key is its marker.
        out.delete_markers.push_back({.bucket = bucket,
                                      .key = key,
                                      .version_id = v.version_id,
                                      .last_modified = v.object.last_modified,
                                      .is_latest = i == 0});
      } else {
        const FakeObject& o = v.object;
        out.versions.push_back({.bucket = bucket,
                                .key = key,
                                .version_id = v.version_id,
                                .etag = o.etag,
                                .object_type = o.object_type,
                                .meta = o.meta,
                                .crc32c = o.crc32c,
                                .size = static_cast<std::int64_t>(o.data.size()),
                                .crc64 = o.crc64,
                                .last_modified = o.last_modified,
                                .is_latest = i == 0,
                                .storage_class = o.storage_class});
      }
    }
    // The break above leaves only the loop over versions; this one ends the walk over the keys.
    if (out.is_truncated) break;
  }
  if (out.is_truncated) {
    out.next_key_marker = last_key;
    out.next_version_id_marker = last_version;
  }
  out.request_info = next_request_info();
  co_return out;
}

// --- Objects.

UniTask<UniHeadObjectOutput> FakeUniClient::head_object(std::string bucket, std::string key,
                                                        std::optional<std::string> version_id,
                                                        std::optional<Sse>) {
  // An absent version id is journaled as empty text, and readable treats the two alike.
  auto call = begin("head_object", bucket, key, {{"version_id", version_id.value_or("")}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  auto readable = state_->readable(bucket, key, version_id);
  if (!readable) co_return std::unexpected(std::move(readable.error()));
  const FakeObject* found = *readable;
  co_return UniHeadObjectOutput{
      .object = to_uni_object(bucket, key, *found),
      .request_info = next_request_info(object_headers(*found, key, directory_header_name()))};
}

UniTask<UniGetFileStatusOutput> FakeUniClient::get_file_status(std::string bucket,
                                                               std::string key) {
  auto call = begin("get_file_status", bucket, key);
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  auto object = state_->current(bucket, key);
  if (!object) co_return std::unexpected(std::move(object.error()));
  FakeObject& o = **object;
  // Both crc32 fields are filled from the stored CRC32C. When the object has none, the plain one
  // is empty text and the normalized one is unset.
  co_return UniGetFileStatusOutput{
      .key = key,
      .crc32 = o.crc32c ? std::to_string(*o.crc32c) : "",
      .crc64 = std::to_string(o.crc64),
      .etag = o.etag,
      .object_type = o.object_type,
      .normalized_crc32 = o.crc32c ? std::optional(std::to_string(*o.crc32c)) : std::nullopt,
      .size = static_cast<std::int64_t>(o.data.size()),
      .last_modified = o.last_modified,
      .request_info = next_request_info(object_headers(o, key, directory_header_name()))};
}

UniTask<UniRequestInfo> FakeUniClient::delete_object(std::string bucket, std::string key,
                                                     std::optional<std::string> version_id,
                                                     std::optional<std::string> if_match,
                                                     bool recursive) {
  auto call = begin("delete_object", bucket, key,
                    {{"version_id", version_id.value_or("")},
                     {"if_match", if_match.value_or("")},
                     {"recursive", flag(recursive)}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  Bucket* b = state_->bucket(bucket);
  if (!b) co_return std::unexpected(no_such_bucket(bucket));
  auto it = b->objects.find(key);
  // The etag is compared only when there is a current object, so deleting a missing key succeeds
  // even with if_match.
  if (if_match && it != b->objects.end() && it->second.etag != *if_match) {
    co_return std::unexpected(precondition_failed(key));
  }
  if (version_id && !version_id->empty()) {
    auto& versions = b->history[key];
    // Naming a version takes that entry out of the history for good, and no delete marker is
    // added.
    std::erase_if(versions, [&](const Version& v) { return v.version_id == *version_id; });
    // The current object follows the newest entry left. Taking v2 out of v1, v2 makes v1 current;
    // taking the marker out of v1, marker brings v1 back; if a marker or nothing is left on top,
    // the key has no current object.
    if (versions.empty() || versions.back().delete_marker) {
      b->objects.erase(key);
    } else {
      b->objects[key] = versions.back().object;
    }
  } else if (recursive) {
    // Covers the key itself and every key that starts with its text. keys_under has copied the
    // names, so the map may shrink during the loop.
    for (const auto& k : keys_under(*b, key)) state_->remove(*b, k);
  } else {
    state_->remove(*b, key);
  }
  auto info = next_request_info();
  // A deletion answers 204, not the 200 that next_request_info fills in.
  info.status_code = 204;
  co_return info;
}

UniTask<UniDeleteMultiObjectsOutput> FakeUniClient::delete_multi_objects(
    std::string bucket, std::vector<std::string> keys) {
  // The journal keeps the keys as one comma-separated text, for example "a,b", next to their
  // number.
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
  auto call = begin("delete_multi_objects", bucket, "",
                    {{"keys", joined}, {"count", std::to_string(keys.size())}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  // Checked after prelude, so even an empty request is journaled and can meet a scripted failure.
  if (keys.empty()) co_return orv_kiv_sdk::fail("empty objects for delete");
  std::lock_guard lock(state_->mutex);
  Bucket* b = state_->bucket(bucket);
  if (!b) co_return std::unexpected(no_such_bucket(bucket));
  UniDeleteMultiObjectsOutput out;
  for (const auto& key : keys) {
    // Looks for the first entry for this key that is not used up.
    auto failure =
        std::find_if(state_->batch_failures.begin(), state_->batch_failures.end(),
                     [&](const BatchKeyFailure& f) { return f.key == key && f.remaining > 0; });
    if (failure != state_->batch_failures.end()) {
      --failure->remaining;
      // The failed key is reported in the reply and its object stays, while the remaining keys are
      // still handled.
      out.errors.push_back({.key = key, .code = failure->code, .message = "scripted failure"});
      continue;
    }
    state_->remove(*b, key);
    // A key that does not exist is reported as deleted as well.
    out.deleted.push_back({.key = key, .delete_marker = b->versioned});
  }
  out.request_info = next_request_info();
  co_return out;
}

UniTask<UniGetObjectOutput> FakeUniClient::get_object(std::string bucket, std::string key,
                                                      std::optional<std::string> version_id,
                                                      std::optional<std::string> if_match,
                                                      std::optional<std::string> range,
                                                      OptionalRateLimiter, std::optional<Sse>) {
  auto call = begin("get_object", bucket, key,
                    {{"version_id", version_id.value_or("")},
                     {"if_match", if_match.value_or("")},
                     {"range", range.value_or("")}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  auto readable = state_->readable(bucket, key, version_id);
  if (!readable) co_return std::unexpected(std::move(readable.error()));
  const FakeObject* found = *readable;
  // The condition is tested before the range, so a stale etag gives 412 even when the range is
  // invalid too.
  if (if_match && found->etag != *if_match) co_return std::unexpected(precondition_failed(key));
  std::string body;
  auto content_range = copy_range(found->data, range, body);
  if (!content_range) co_return std::unexpected(std::move(content_range.error()));
  // The size is that of the bytes asked for, while the etag and checksums describe the whole
  // object.
  UniGetObjectOutput out{
      .content_range = std::move(*content_range),
      .etag = found->etag,
      .crc32c = found->crc32c,
      .crc64 = found->crc64,
      .size = static_cast<std::int64_t>(body.size()),
      .body = nullptr,
      .request_info = next_request_info(object_headers(*found, key, directory_header_name()))};
  // Done after the size has been filled in, so a shortened body delivers less than the reply
  // announces. That mismatch is what shorten_body is for.
  state_->cut_body(call.operation(), body);
  out.body = state_->body_stream(call.operation(), std::move(body));
  co_return out;
}

// The common end of the three put operations; the mutex must be held. Bucket and conditions are
// checked before anything is built, so a refused put changes nothing.
KivResult<UniPutObjectOutput> FakeUniClient::put_locked(const std::string& bucket,
                                                        const std::string& key, std::string data,
                                                        const WriteOptions& write_options,
                                                        const std::optional<ObjectMeta>& meta) {
  Bucket* b = state_->bucket(bucket);
  if (!b) return std::unexpected(no_such_bucket(bucket));
  if (auto ok = check_write(*b, key, write_options); !ok) return std::unexpected(ok.error());
  FakeObject o;
  o.data = std::move(data);
  apply_write_options(o, write_options, meta);
  state_->finish(o);
  UniPutObjectOutput out{.etag = o.etag, .crc64 = o.crc64, .crc32c = o.crc32c};
  // The reply is put together before the object is moved into the bucket.
  out.request_info = next_request_info(object_headers(o, key, directory_header_name()));
  state_->store(*b, key, std::move(o));
  return out;
}

UniTask<UniPutObjectOutput> FakeUniClient::put_object_from_buffer_with_crc64(
    std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
    std::optional<std::uint64_t> crc64, WriteOptions write_options, std::optional<ObjectMeta> meta,
    OptionalRateLimiter) {
  // Length and checksum are journaled for the test to look at; they are not compared with the
  // content. The checksum argument is missing from the entry when the caller gave none.
  std::map<std::string, std::string> args{{"content_length", std::to_string(content_length)}};
  if (crc64) args.emplace("crc64", std::to_string(*crc64));
  // Journaled without the "_with_crc64" of the method name; scripts and call counts must use this
  // shorter name.
  auto call = begin("put_object_from_buffer", bucket, key, std::move(args));
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  co_return state_->answer(call.operation(),
                           put_locked(bucket, key, join(content), write_options, meta));
}

UniTask<UniPutObjectOutput> FakeUniClient::put_object_from_stream(
    std::string bucket, std::string key, ByteStreamPtr content, std::int64_t content_length,
    WriteOptions write_options, std::optional<ObjectMeta> meta, OptionalRateLimiter) {
  auto call = begin("put_object_from_stream", bucket, key,
                    {{"content_length", std::to_string(content_length)}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  // Reading the stream can suspend, so it happens before the lock is taken. It also comes after
  // prelude, so a call held at its gate has not yet touched its body.
  auto data = co_await read_body(content.get());
  if (!data) co_return std::unexpected(std::move(data.error()));
  std::lock_guard lock(state_->mutex);
  co_return state_->answer(call.operation(),
                           put_locked(bucket, key, std::move(*data), write_options, meta));
}

UniTask<UniPutObjectOutput> FakeUniClient::put_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::string>, WriteOptions write_options, std::optional<ObjectMeta> meta,
    OptionalRateLimiter) {
  auto call = begin("put_object_from_file", bucket, key,
                    {{"file_path", file_path}, {"content_length", std::to_string(content_length)}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  // The file is read only after the delay and gate, so it must still exist then. Unlike in the
  // buffer and stream variants, the content length matters here, as the upper bound of what is
  // read.
  auto data = read_file(file_path, content_length);
  if (!data) co_return std::unexpected(std::move(data.error()));
  std::lock_guard lock(state_->mutex);
  co_return state_->answer(call.operation(),
                           put_locked(bucket, key, std::move(*data), write_options, meta));
}

// The common end of both append operations; the mutex must be held. It works on a copy of the
// object, so a refused append leaves the stored one alone.
KivResult<UniAppendObjectOutput> FakeUniClient::append_locked(const std::string& bucket,
                                                              const std::string& key,
                                                              std::string data,
                                                              std::optional<std::uint64_t> offset,
                                                              const WriteOptions& write_options) {
  Bucket* b = state_->bucket(bucket);
  if (!b) return std::unexpected(no_such_bucket(bucket));
  auto it = b->objects.find(key);
  FakeObject o;
  if (it != b->objects.end()) {
    // Only objects created by an append, or seeded with this type, can grow; one written by a put
    // is refused.
    if (it->second.object_type != "Appendable") {
      return std::unexpected(
          service_error(409, "ObjectNotAppendable", "The object is not appendable.", key));
    }
    o = it->second;
  } else {
    // The first append creates the object, and only then do the write options count. Later appends
    // keep what is stored and ignore theirs.
    o.object_type = "Appendable";
    apply_write_options(o, write_options, std::nullopt);
  }
  // An absent offset means the current end. For an object of 5 bytes, 5 or no offset is accepted
  // and 3 gets a 409; for a new object only 0 fits.
  if (offset.value_or(o.data.size()) != o.data.size()) {
    return std::unexpected(service_error(409, "PositionNotEqualToLength",
                                         "Position is not equal to the object length.", key));
  }
  o.data += data;
  // Recomputed over the whole object, so the checksums in the reply cover the earlier data too and
  // the etag moves on with the appended bytes.
  state_->finish(o);
  UniAppendObjectOutput out{
      .next_append_offset = o.data.size(), .crc64 = o.crc64, .crc32c = o.crc32c};
  out.request_info = next_request_info(object_headers(o, key, directory_header_name()));
  state_->store(*b, key, std::move(o));
  return out;
}

UniTask<UniAppendObjectOutput> FakeUniClient::append_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::uint64_t> offset, std::optional<std::uint64_t>, WriteOptions write_options,
    OptionalRateLimiter) {
  // The checksum argument of the append is neither journaled nor checked. An absent offset is
  // journaled as empty text, which tells it from an explicit 0.
  auto call = begin("append_object_from_file", bucket, key,
                    {{"file_path", file_path},
                     {"content_length", std::to_string(content_length)},
                     {"offset", offset ? std::to_string(*offset) : ""}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  auto data = read_file(file_path, content_length);
  if (!data) co_return std::unexpected(std::move(data.error()));
  std::lock_guard lock(state_->mutex);
  co_return state_->answer(call.operation(),
                           append_locked(bucket, key, std::move(*data), offset, write_options));
}

UniTask<UniAppendObjectOutput> FakeUniClient::append_object_from_buffer(
    std::string bucket, std::string key, ByteChunks content, std::int64_t content_length,
    std::optional<std::uint64_t> offset, std::optional<std::uint64_t>, WriteOptions write_options,
    OptionalRateLimiter) {
  auto call = begin("append_object_from_buffer", bucket, key,
                    {{"content_length", std::to_string(content_length)},
                     {"offset", offset ? std::to_string(*offset) : ""}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  co_return state_->answer(call.operation(),
                           append_locked(bucket, key, join(content), offset, write_options));
}

UniTask<UniRequestInfo> FakeUniClient::rename_object(std::string bucket, std::string key,
                                                     std::string new_key, bool recursive_mkdir,
                                                     bool forbid_overwrite) {
  // recursive_mkdir is only journaled: keys are flat here, so there are no parent directories to
  // create.
  auto call = begin("rename_object", bucket, key,
                    {{"new_key", new_key},
                     {"recursive_mkdir", flag(recursive_mkdir)},
                     {"forbid_overwrite", flag(forbid_overwrite)}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  Bucket* b = state_->bucket(bucket);
  if (!b) co_return std::unexpected(no_such_bucket(bucket));
  auto it = b->objects.find(key);
  if (it == b->objects.end()) co_return std::unexpected(no_such_key(key));
  if (forbid_overwrite && b->objects.contains(new_key)) {
    co_return std::unexpected(already_exists(new_key));
  }
  // Copied first, because remove erases the entry that `it` points to.
  FakeObject moved = it->second;
  state_->remove(*b, key);
  // Stored after the removal, so renaming a key to itself keeps the object. finish is not run, so
  // etag and modification time move along unchanged; in a versioned bucket the old key gets a
  // delete marker and the new one a fresh version.
  state_->store(*b, new_key, std::move(moved));
  co_return next_request_info();
}

UniTask<UniRequestInfo> FakeUniClient::rename_folder(std::string bucket, std::string key,
                                                     std::string new_key, bool recursive_mkdir,
                                                     bool forbid_overwrite) {
  auto call = begin("rename_folder", bucket, key,
                    {{"new_key", new_key},
                     {"recursive_mkdir", flag(recursive_mkdir)},
                     {"forbid_overwrite", flag(forbid_overwrite)}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  Bucket* b = state_->bucket(bucket);
  if (!b) co_return std::unexpected(no_such_bucket(bucket));
  // A fixed list made before anything moves, so objects stored by the loop are not picked up again
  // when the new folder lies below the old one.
  const std::vector<std::string> moving = keys_under(*b, key);
  if (moving.empty()) co_return std::unexpected(no_such_key(key));
  // All targets are checked before the first move, so a refused rename leaves the folder whole.
  for (const auto& k : moving) {
    if (forbid_overwrite && b->objects.contains(new_key + k.substr(key.size()))) {
      co_return std::unexpected(already_exists(new_key + k.substr(key.size())));
    }
  }
  for (const auto& k : moving) {
    FakeObject moved = b->objects[k];
    state_->remove(*b, k);
    // Only the leading text is exchanged: renaming "a/" to "b/" turns "a/x" into "b/x".
    state_->store(*b, new_key + k.substr(key.size()), std::move(moved));
  }
  co_return next_request_info();
}

UniTask<UniCopyObjectOutput> FakeUniClient::copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
    WriteOptions write_options, std::optional<ObjectMeta> meta, std::optional<Sse>) {
  auto call = begin("copy_object", bucket, key,
                    {{"src_bucket", src_bucket},
                     {"src_key", src_key},
                     {"src_if_match", src_if_match.value_or("")},
                     {"meta_directive", meta_directive.value_or("")}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  Bucket* src = state_->bucket(src_bucket);
  Bucket* dst = state_->bucket(bucket);
  if (!src) co_return std::unexpected(no_such_bucket(src_bucket));
  if (!dst) co_return std::unexpected(no_such_bucket(bucket));
  auto it = src->objects.find(src_key);
  if (it == src->objects.end()) co_return std::unexpected(no_such_key(src_key));
  // The condition concerns the source; conditions on the destination come with the write options
  // below.
  if (src_if_match && it->second.etag != *src_if_match) {
    co_return std::unexpected(precondition_failed(src_key));
  }
  if (auto ok = check_write(*dst, key, write_options); !ok) co_return std::unexpected(ok.error());
  // Starts from a full copy of the source, so whatever is not changed below carries over,
  // including the storage class. Tags are not taken along, and the copy of an appendable object
  // becomes a normal one that cannot be appended to.
  FakeObject o = it->second;
  o.tags.clear();
  o.object_type = "Normal";
  // An unset directive compares unequal to both texts, so the metadata of the source is kept and
  // `meta` is ignored. With a replacing directive and no `meta`, the copy gets empty metadata.
  const bool replace = meta_directive == "REPLACE" || meta_directive == "REPLACE_NEW";
  apply_write_options(o, write_options,
                      replace ? std::optional(meta.value_or(ObjectMeta{})) : std::optional(o.meta));
  // The data is the same, so the copy has the etag of its source, but the modification time is
  // new.
  state_->finish(o);
  UniCopyObjectOutput out{.etag = o.etag, .request_info = next_request_info()};
  state_->store(*dst, key, std::move(o));
  co_return out;
}

UniTask<UniRequestInfo> FakeUniClient::set_object_meta(std::string bucket, std::string key,
                                                       std::optional<std::string> version_id,
                                                       ObjectMeta meta) {
  auto call = begin("set_object_meta", bucket, key, {{"version_id", version_id.value_or("")}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  auto object = state_->current(bucket, key);
  if (!object) co_return std::unexpected(std::move(object.error()));
  FakeObject& o = **object;
  meta.metadata_directive.reset();
  // Replaces the metadata as a whole, in place: no new version is made, and etag and modification
  // time stay. The version id is only journaled, and the change goes to the current object.
  o.meta = std::move(meta);
  co_return next_request_info();
}

// --- Multipart uploads.

UniTask<UniCreateMultipartUploadOutput> FakeUniClient::create_multipart_upload(
    std::string bucket, std::string key, WriteOptions write_options,
    std::optional<ObjectMeta> meta) {
  auto call = begin("create_multipart_upload", bucket, key);
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  if (!state_->bucket(bucket)) co_return std::unexpected(no_such_bucket(bucket));
  // Takes a number from the shared counter, and the reply takes the next one: upload-000003 is
  // answered under fake-000004.
  std::string upload_id = fmt::format("upload-{:06}", state_->next_id++);
  // The options are stored unchecked. Conditions such as forbid_overwrite are tested at
  // completion, against the bucket as it is by then.
  state_->uploads[upload_id] = Upload{bucket, key, std::move(write_options), std::move(meta), {}};
  co_return UniCreateMultipartUploadOutput{.upload_id = upload_id,
                                           .request_info = next_request_info()};
}

// The common end of the part uploads and of upload_part_copy; the mutex must be held. The upload
// is looked up first, so an unknown id is reported even when the part number is out of range.
KivResult<UniUploadPartOutput> FakeUniClient::part_locked(const std::string& bucket,
                                                          const std::string& key,
                                                          const std::string& upload_id,
                                                          std::int64_t part_number,
                                                          std::string data) {
  auto upload = state_->upload(bucket, key, upload_id);
  if (!upload) return std::unexpected(std::move(upload.error()));
  // Part numbers run from 1 to 10000, both included.
  if (part_number < 1 || part_number > 10000) {
    return std::unexpected(service_error(400, "InvalidArgument", "invalid part number"));
  }
  Part part{.data = std::move(data)};
  part.crc64 = platform::crc::crc64(part.data);
  part.etag = make_etag(part.data, part.crc64);
  // The reply is filled before the part is moved into the upload.
  UniUploadPartOutput out{.etag = part.etag, .part_number = part_number, .crc64 = part.crc64};
  out.request_info = next_request_info(
      {{"etag", part.etag}, {"x-kiv-hash-crc64ecma", std::to_string(part.crc64)}});
  (*upload)->parts[part_number] = std::move(part);
  return out;
}

UniTask<UniUploadPartOutput> FakeUniClient::upload_part_from_buffer_with_crc64(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    ByteChunks content, std::int64_t content_length, std::optional<std::uint64_t> crc64,
    OptionalRateLimiter, std::optional<Sse>) {
  std::map<std::string, std::string> args{{"upload_id", upload_id},
                                          {"part_number", std::to_string(part_number)},
                                          {"content_length", std::to_string(content_length)}};
  // As with puts, the checksum is there for the journal only, and the call goes under a shorter
  // name than the method's.
  if (crc64) args.emplace("crc64", std::to_string(*crc64));
  auto call = begin("upload_part_from_buffer", bucket, key, std::move(args));
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  co_return state_->answer(call.operation(),
                           part_locked(bucket, key, upload_id, part_number, join(content)));
}

UniTask<UniUploadPartOutput> FakeUniClient::upload_part_from_stream(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    ByteStreamPtr content, std::int64_t content_length, OptionalRateLimiter, std::optional<Sse>) {
  auto call = begin("upload_part_from_stream", bucket, key,
                    {{"upload_id", upload_id},
                     {"part_number", std::to_string(part_number)},
                     {"content_length", std::to_string(content_length)}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  // Read before locking, as in put_object_from_stream.
  auto data = co_await read_body(content.get());
  if (!data) co_return std::unexpected(std::move(data.error()));
  std::lock_guard lock(state_->mutex);
  co_return state_->answer(call.operation(),
                           part_locked(bucket, key, upload_id, part_number, std::move(*data)));
}

UniTask<UniUploadPartOutput> FakeUniClient::upload_part_from_file(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::string file_path, std::int64_t length, std::optional<std::string>, OptionalRateLimiter,
    std::optional<Sse>) {
  auto call = begin("upload_part_from_file", bucket, key,
                    {{"upload_id", upload_id},
                     {"part_number", std::to_string(part_number)},
                     {"file_path", file_path},
                     {"length", std::to_string(length)}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  // Reads from the start of the file, at most `length` bytes.
  auto data = read_file(file_path, length);
  if (!data) co_return std::unexpected(std::move(data.error()));
  std::lock_guard lock(state_->mutex);
  co_return state_->answer(call.operation(),
                           part_locked(bucket, key, upload_id, part_number, std::move(*data)));
}

UniTask<UniUploadPartCopyOutput> FakeUniClient::upload_part_copy(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
    std::optional<std::string> src_if_match, std::optional<Sse>, std::optional<Sse>) {
  auto call = begin("upload_part_copy", bucket, key,
                    {{"src_bucket", src_bucket},
                     {"src_key", src_key},
                     {"upload_id", upload_id},
                     {"part_number", std::to_string(part_number)},
                     {"copy_source_range", copy_source_range.value_or("")},
                     {"src_if_match", src_if_match.value_or("")}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  // Reads the current object of the source. A problem with the source is reported before an
  // unknown upload id, which part_locked finds later.
  auto source = state_->current(src_bucket, src_key);
  if (!source) co_return std::unexpected(std::move(source.error()));
  if (src_if_match && (*source)->etag != *src_if_match) {
    co_return std::unexpected(precondition_failed(src_key));
  }
  // A copy, because the cut changes the string and the source object must stay whole.
  std::string data = (*source)->data;
  if (auto cut = cut_to_range(data, copy_source_range); !cut) {
    co_return std::unexpected(std::move(cut.error()));
  }
  // Stored like an uploaded part, so its etag covers only the copied range and not the whole
  // source.
  auto part = part_locked(bucket, key, upload_id, part_number, std::move(data));
  if (!part) co_return std::unexpected(std::move(part.error()));
  co_return UniUploadPartCopyOutput{.etag = part->etag,
                                    .part_number = part_number,
                                    .request_info = std::move(part->request_info)};
}

UniTask<UniHeadUploadedPartOutput> FakeUniClient::do_head_uploaded_part(std::string bucket,
                                                                        std::string key,
                                                                        std::string upload_id,
                                                                        std::int64_t part_number,
                                                                        std::optional<Sse>) {
  auto call = begin("do_head_uploaded_part", bucket, key,
                    {{"upload_id", upload_id}, {"part_number", std::to_string(part_number)}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  // Refused for every backend type, without looking at the upload.
  co_return std::unexpected(refuse("do_head_uploaded_part"));
}

UniTask<UniGetObjectOutput> FakeUniClient::do_get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> if_match, std::optional<std::string> range, OptionalRateLimiter,
    std::optional<Sse>) {
  auto call = begin("do_get_uploaded_part", bucket, key,
                    {{"upload_id", upload_id},
                     {"part_number", std::to_string(part_number)},
                     {"range", range.value_or("")}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  auto found = state_->upload(bucket, key, upload_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  Upload& upload = **found;
  auto part = upload.parts.find(part_number);
  // An upload that exists but lacks this part answers with NoSuchKey; an unknown upload gives
  // NoSuchUpload above.
  if (part == upload.parts.end()) co_return std::unexpected(no_such_key(key));
  if (if_match && part->second.etag != *if_match) {
    co_return std::unexpected(precondition_failed(key));
  }
  std::string body;
  auto content_range = copy_range(part->second.data, range, body);
  if (!content_range) co_return std::unexpected(std::move(content_range.error()));
  UniGetObjectOutput out{.content_range = std::move(*content_range),
                         .etag = part->second.etag,
                         .crc32c = std::nullopt,
                         .crc64 = part->second.crc64,
                         .size = static_cast<std::int64_t>(body.size()),
                         .body = nullptr,
                         .request_info = next_request_info()};
  // Shortened after the size is set, as in get_object; the scripts for this operation are kept
  // under its own name.
  state_->cut_body(call.operation(), body);
  out.body = state_->body_stream(call.operation(), std::move(body));
  co_return out;
}

UniTask<UniCompleteMultipartUploadOutput> FakeUniClient::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<UniUploadedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) {
  auto call = begin("complete_multipart_upload", bucket, key,
                    {{"upload_id", upload_id}, {"parts", std::to_string(parts.size())}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  auto found = state_->upload(bucket, key, upload_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Refers into the uploads map, so it must not be used once the upload is erased near the end.
  Upload& upload = **found;
  Bucket* b = state_->bucket(bucket);
  if (!b) co_return std::unexpected(no_such_bucket(bucket));
  if (parts.empty()) {
    co_return std::unexpected(service_error(400, "InvalidPart", "no parts to complete"));
  }
  std::string data;
  std::int64_t previous = 0;
  for (const auto& p : parts) {
    // Starting from 0 and asking for strictly rising numbers refuses duplicates and numbers below
    // 1 along with a wrong order. Gaps are fine: 1, 3, 7 passes and 1, 3, 3 does not.
    if (p.part_number <= previous) {
      co_return std::unexpected(
          service_error(400, "InvalidPartOrder", "The part list was not in ascending order."));
    }
    previous = p.part_number;
    auto stored = upload.parts.find(p.part_number);
    // The etag must be that of the part as stored now, so a list made before a part was uploaded
    // again is refused.
    if (stored == upload.parts.end() || stored->second.etag != p.etag) {
      co_return std::unexpected(service_error(400, "InvalidPart", "a part was not found"));
    }
    // Only the listed parts make up the object; others that were uploaded are dropped with the
    // upload.
    data += stored->second.data;
  }
  WriteOptions options = upload.write_options;
  // Overwriting is forbidden if either the creating or the completing call asked for it, while an
  // if_match given now replaces the one from creation.
  options.forbid_overwrite = options.forbid_overwrite || forbid_overwrite;
  if (if_match) options.if_match = if_match;
  // A refusal up to this point leaves the upload and its parts in place, so the completion can be
  // tried again.
  if (auto ok = check_write(*b, key, options); !ok) co_return std::unexpected(ok.error());
  FakeObject o;
  o.data = std::move(data);
  apply_write_options(o, options, upload.meta);
  // The checksums and etag are computed over the joined data, not combined from those of the
  // parts.
  state_->finish(o);
  UniCompleteMultipartUploadOutput out{.etag = o.etag, .crc32c = o.crc32c, .crc64 = o.crc64};
  out.request_info = next_request_info(object_headers(o, key, directory_header_name()));
  state_->store(*b, key, std::move(o));
  // From here on the id is unknown, and completing a second time gives NoSuchUpload.
  state_->uploads.erase(upload_id);
  co_return state_->answer(call.operation(),
                           KivResult<UniCompleteMultipartUploadOutput>(std::move(out)));
}

UniTask<UniRequestInfo> FakeUniClient::abort_multipart_upload(std::string bucket, std::string key,
                                                              std::string upload_id) {
  auto call = begin("abort_multipart_upload", bucket, key, {{"upload_id", upload_id}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  if (auto found = state_->upload(bucket, key, upload_id); !found) {
    co_return std::unexpected(std::move(found.error()));
  }
  // Drops the parts with the upload. Aborting the same id again gives NoSuchUpload.
  state_->uploads.erase(upload_id);
  auto info = next_request_info();
  info.status_code = 204;
  co_return info;
}

UniTask<UniListMultipartUploadsOutput> FakeUniClient::list_multipart_uploads(
    std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
    std::int64_t max_uploads) {
  auto call = begin("list_multipart_uploads", bucket, "",
                    {{"prefix", prefix},
                     {"key_marker", key_marker},
                     {"upload_id_marker", upload_id_marker},
                     {"max_uploads", std::to_string(max_uploads)}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  if (!state_->bucket(bucket)) co_return std::unexpected(no_such_bucket(bucket));
  // Uploads are stored by id, but a listing goes by key and then by id, so they are sorted again
  // here.
  std::set<std::pair<std::string, std::string>> sorted;
  for (const auto& [id, upload] : state_->uploads) {
    if (upload.bucket == bucket && upload.key.starts_with(prefix)) sorted.emplace(upload.key, id);
  }
  const std::int64_t limit = max_uploads > 0 ? max_uploads : kDefaultMaxKeys;
  UniListMultipartUploadsOutput out;
  for (const auto& [k, id] : sorted) {
    // Resumes strictly behind the marker pair: with uploads 1 and 2 of key a and the marker (a,
    // upload 1), the page starts at upload 2.
    if (!key_marker.empty() && (k < key_marker || (k == key_marker && id <= upload_id_marker))) {
      continue;
    }
    if (static_cast<std::int64_t>(out.uploads.size()) == limit) {
      out.is_truncated = true;
      break;
    }
    out.uploads.push_back({.key = k, .upload_id = id});
  }
  // The limit is at least 1, so a truncated page has a last entry to take the markers from.
  if (out.is_truncated) {
    out.next_key_marker = out.uploads.back().key;
    out.next_upload_id_marker = out.uploads.back().upload_id;
  }
  out.request_info = next_request_info();
  co_return out;
}

// --- Tags, symbolic links and the rest.

UniTask<UniRequestInfo> FakeUniClient::put_object_tags(std::string bucket, std::string key,
                                                       TextMap tags) {
  auto call = begin("put_object_tags", bucket, key, {{"count", std::to_string(tags.size())}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  auto object = state_->current(bucket, key);
  if (!object) co_return std::unexpected(std::move(object.error()));
  FakeObject& o = **object;
  // Replaces the whole set; tags from before are not merged in. The object is changed in place
  // without a new version or etag.
  o.tags = std::move(tags);
  co_return next_request_info();
}

UniTask<UniGetObjectTagsOutput> FakeUniClient::get_object_tags(std::string bucket,
                                                               std::string key) {
  auto call = begin("get_object_tags", bucket, key);
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  auto object = state_->current(bucket, key);
  if (!object) co_return std::unexpected(std::move(object.error()));
  FakeObject& o = **object;
  co_return UniGetObjectTagsOutput{.tags = o.tags, .request_info = next_request_info()};
}

UniTask<UniRequestInfo> FakeUniClient::delete_object_tags(std::string bucket, std::string key) {
  auto call = begin("delete_object_tags", bucket, key);
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  auto object = state_->current(bucket, key);
  if (!object) co_return std::unexpected(std::move(object.error()));
  FakeObject& o = **object;
  // Succeeds also when the object has no tags.
  o.tags.clear();
  co_return next_request_info();
}

UniTask<UniRequestInfo> FakeUniClient::put_symlink(std::string bucket, std::string key,
                                                   std::string target_bucket,
                                                   std::string target_key,
                                                   WriteOptions write_options,
                                                   std::optional<ObjectMeta> meta) {
  auto call = begin("put_symlink", bucket, key,
                    {{"target_bucket", target_bucket}, {"target_key", target_key}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  Bucket* b = state_->bucket(bucket);
  if (!b) co_return std::unexpected(no_such_bucket(bucket));
  if (auto ok = check_write(*b, key, write_options); !ok) co_return std::unexpected(ok.error());
  FakeObject o;
  o.object_type = "Symlink";
  // The target is stored as given and not looked up, so a link may point to an object that does
  // not exist.
  o.symlink_bucket = std::move(target_bucket);
  o.symlink_key = std::move(target_key);
  apply_write_options(o, write_options, meta);
  // A link has no data, so its size is 0 and its etag is that of an empty object. Reading the key
  // gives this empty body; links are not followed.
  state_->finish(o);
  state_->store(*b, key, std::move(o));
  co_return next_request_info();
}

UniTask<UniGetSymlinkOutput> FakeUniClient::get_symlink(std::string bucket, std::string key) {
  auto call = begin("get_symlink", bucket, key);
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  auto object = state_->current(bucket, key);
  if (!object) co_return std::unexpected(std::move(object.error()));
  FakeObject& o = **object;
  // An object that is no link gives a 400, to be told from the 404 of a missing key.
  if (o.object_type != "Symlink") {
    co_return std::unexpected(service_error(400, "NotSymlink", "The object is not a link.", key));
  }
  co_return UniGetSymlinkOutput{.target_bucket = o.symlink_bucket,
                                .target_key = o.symlink_key,
                                .last_modified = o.last_modified,
                                .request_info = next_request_info()};
}

UniTask<UniPreSignedUrlOutput> FakeUniClient::pre_signed_url(std::string http_method,
                                                             std::string bucket, std::string key,
                                                             std::int64_t expires, TextMap header,
                                                             TextMap, std::string,
                                                             std::optional<bool>, bool) {
  auto call = begin("pre_signed_url", bucket, key,
                    {{"http_method", http_method}, {"expires", std::to_string(expires)}});
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  // Only formats text: no signature is made, the bucket and key need not exist, and the key goes
  // in without escaping. The host ends in the reserved domain "invalid", so it cannot resolve. The
  // headers come back unchanged.
  co_return UniPreSignedUrlOutput{
      .signed_url =
          fmt::format("https://{}.fake.invalid/{}?X-Kiv-Expires={}", bucket, key, expires),
      .signed_header = std::move(header)};
}

asio::awaitable<void> FakeUniClient::shutdown() {
  auto call = begin("shutdown", "", "");
  // Completed at once because prelude is left out: delays, gates and failures scripted for
  // "shutdown" have no effect, and the call does not count as abandoned.
  call.complete();
  shut_down_ = true;
  co_return;
}

UniTask<void> FakeUniClient::refresh_credentials(std::string access_key, std::string secret_key,
                                                 std::optional<std::string> security_token) {
  // Journaled without arguments, so the keys do not show up in the journal; a test reads them
  // through credentials().
  auto call = begin("refresh_credentials", "", "");
  if (auto e = co_await prelude(call)) co_return std::unexpected(std::move(*e));
  std::lock_guard lock(state_->mutex);
  // Replaces the earlier set as a whole, so refreshing without a token clears the old token.
  state_->credentials = std::vector<std::string>{std::move(access_key), std::move(secret_key),
                                                 security_token.value_or("")};
  co_return KivResult<void>{};
}

}  // namespace kivnativeclient_core::test_support
