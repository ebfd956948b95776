/*
 * Takes a request through the object store and builds its answer. handle splits the target into
 * bucket, key and query and turns exceptions into a 500; dispatch then names the operation,
 * journals it, authenticates, consults the fault rules and runs the handler found in a table. The
 * names operation_of returns are the link between routing, fault rules, journal and table, so they
 * must agree in each place. The error helpers give failures one shape, whichever step they come
 * from.
 */
#include "emulator/internal/store_service.h"

#include "emulator/answer.h"
#include "emulator/fault_apply.h"
#include "emulator/internal/store_call.h"
#include "emulator/json_text.h"
#include "emulator/object_model.h"
#include "emulator/target.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/time/clock.h"
#include "platform/url/percent.h"

#include <fmt/format.h>

#include <charconv>

namespace emulator::internal {

namespace asio = boost::asio;
using platform::http::ServerRequest;

namespace {

constexpr std::string_view kLogTarget = "emulator::internal";
constexpr std::string_view kChecksumHeaders[] = {"x-kiv-hash-crc64ecma", "x-kiv-hash-crc32c"};

// The operation a request asks for, by method, query and key.
std::string operation_of(const Call& c) {
  const auto& method = c.request.method;
  const bool has_key = !c.key.empty();
  // Without a key only HEAD and some GET queries name an operation. Anything else becomes
  // "Unknown", which has no row in kOperations and so ends as a 405 in dispatch.
  if (!has_key) {
    if (method == "HEAD") return "HeadBucket";
    if (method == "GET") {
      if (c.get("token") == "true") return "QueryAKSK";
      if (c.has("uploads")) return "ListMultipartUploads";
      if (c.has("versions")) return "ListObjectVersions";
      if (c.get("list-type") == "2") return "ListObjectsType2";
    }
    return "Unknown";
  }
  if (method == "GET") {
    // The order of these tests settles requests that carry several markers: with both stat and
    // tagging, stat wins.
    if (c.has("stat")) return "GetFileStatus";
    if (c.has("tagging")) return "GetObjectTagging";
    return "GetObject";
  }
  if (method == "HEAD") return "HeadObject";
  if (method == "PUT") {
    if (c.has("tagging")) return "PutObjectTagging";
    // The copy header matters only together with an upload id. Copying a whole object is a POST
    // with copyobject, not a PUT.
    const bool copy = c.header("x-kiv-copy-source").has_value();
    if (c.upload_id()) return copy ? "UploadPartCopy" : "UploadPart";
    return "PutObject";
  }
  if (method == "POST") {
    if (c.has("append")) return "AppendObject";
    if (c.has("copyobject")) return "CopyObject";
    if (c.has("metadata")) return "SetObjectMeta";
    // Tested before the upload id, so a POST with both starts a new upload instead of completing
    // one.
    if (c.has("uploads")) return "CreateMultipartUpload";
    if (c.upload_id()) return "CompleteMultipartUpload";
    return "Unknown";
  }
  if (method == "DELETE") {
    if (c.has("tagging")) return "DeleteObjectTagging";
    if (c.upload_id()) return "AbortMultipartUpload";
    return "DeleteObject";
  }
  return "Unknown";
}

// "<n>s" with n a whole number of seconds.
bool valid_timeout(std::string_view text) {
  // At least one digit and the unit are needed, so "s" alone fails here.
  if (text.size() < 2 || text.back() != 's') return false;
  std::uint64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size() - 1, n);
  // The number must fill all the text before the unit: "30s" passes, while "1.5s" stops at the
  // point, "-1s" fails because n is unsigned, and a value too large for 64 bits sets ec.
  return r.ec == std::errc{} && r.ptr == text.data() + text.size() - 1;
}

// A scripted status answer, with the error document when the rule has no body.
ServerResponse scripted_status(const Call& call, const FaultRule& rule) {
  // A HEAD answer carries no body, and a status below 300 is no error, so neither gets the error
  // document.
  return fault_status_answer(
      rule, call.request.method == "HEAD" || rule.status < 300
                ? std::string()
                : error_document(call, StoreError{rule.status, rule.code, rule.message, rule.ec}));
}

}  // namespace

asio::awaitable<std::expected<std::string, StoreError>> read_body(Call& call, std::uint64_t limit) {
  auto body = co_await read_whole_body(call.request, limit, call.body_length);
  if (body) co_return std::move(*body);
  // Each kind of failure maps to its own error; EndedEarly leaves the switch for the return below
  // it, which adds the reader's detail.
  switch (body.error().kind) {
    case BodyFailure::Kind::BadLength:
      co_return std::unexpected(invalid_argument("invalid Content-Length"));
    case BodyFailure::Kind::TooLarge:
      co_return std::unexpected(StoreError{
          400, "EntityTooLarge",
          fmt::format("the request body exceeds the limit of {} bytes", limit), "0017-00000020"});
    case BodyFailure::Kind::EndedEarly:
      break;
  }
  co_return std::unexpected(StoreError{400, "IncompleteBody",
                                       "the request body ended early: " + body.error().detail,
                                       "0017-00000021"});
}

// "code" in the document is the numeric HTTP status, such as 404. The error's name, such as
// NoSuchKey, is not in the body; error_response sends it as a header.
std::string error_document(const Call& call, const StoreError& e) {
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  (void)w.key("Success"), (void)w.int64(0);
  (void)w.key("error"), (void)w.begin_object();
  (void)w.key("code"), (void)w.uint64(e.status);
  (void)w.key("message"), json_text(w, e.message);
  (void)w.key("ec"), json_text(w, e.ec);
  (void)w.key("request_id"), json_text(w, call.request_id);
  (void)w.end_object();
  (void)w.end_object();
  return out;
}

ServerResponse error_response(const Call& call, const StoreError& error) {
  ServerResponse r;
  r.status = error.status;
  r.headers = error.headers;
  // Some errors, such as the InternalError ones here, have an empty ec and go out without this
  // header.
  if (!error.ec.empty()) r.headers.emplace_back("x-kiv-ec", error.ec);
  // The error's name, for people reading a journal or a trace.
  if (!error.code.empty()) r.headers.emplace_back("x-kiv-error-code", error.code);
  // HTTP allows no body on a 304 or on the answer to a HEAD, so there the headers alone tell the
  // client what went wrong.
  if (error.status != 304 && call.request.method != "HEAD") {
    r.body = error_document(call, error);
    r.headers.emplace_back("Content-Type", "application/json");
  }
  return r;
}

StoreError no_such_bucket() {
  return {404, "NoSuchBucket", "the specified bucket does not exist", "0006-00000001"};
}
StoreError no_such_key() {
  return {404, "NoSuchKey", "the specified key does not exist", "0017-00000003"};
}
StoreError no_such_upload() {
  return {404, "NoSuchUpload", "the specified multipart upload does not exist", "0017-00000004"};
}
StoreError invalid_argument(std::string message) {
  return {400, "InvalidArgument", std::move(message), "0005-00000001"};
}
StoreError precondition_failed(std::string message) {
  return {412, "PreconditionFailed", std::move(message), "0017-00000012"};
}

std::expected<std::optional<std::int64_t>, StoreError> query_number(const Call& call,
                                                                    std::string_view name) {
  auto v = call.get(name);
  if (!v) return std::optional<std::int64_t>();
  std::int64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be one number: "10x" stops at the x, "+5" has a sign from_chars does not
  // take, and an overflow sets ec. "-5" is accepted, so a caller that needs a range must test it.
  if (v->empty() || r.ec != std::errc{} || r.ptr != v->data() + v->size())
    return std::unexpected(invalid_argument(fmt::format("invalid {}: {}", name, *v)));
  return std::optional<std::int64_t>(n);
}

StoreService::StoreService(StoreConfig config) : config_(std::move(config)) {}

// The offset is added to the configured clock as well as to the system one. It is a lone number
// that guards no other data, so a relaxed load is enough.
platform::time::UtcTime StoreService::now() const {
  return (config_.clock ? config_.clock() : platform::time::now_utc()) +
         std::chrono::seconds(clock_offset_seconds_.load(std::memory_order_relaxed));
}

std::expected<void, std::string> StoreService::create_bucket(const InternalBucket& spec) {
  // The length test comes first, so front() and back() are never reached with an empty name.
  if (spec.name.size() < 3 || spec.name.size() > 63 ||
      spec.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos ||
      spec.name.front() == '-' || spec.name.back() == '-')
    return std::unexpected("invalid bucket name: " + spec.name);
  // Held from the lookup to the insert, so two callers cannot both find the name free.
  std::lock_guard lock(store_.mutex);
  if (store_.buckets.contains(spec.name)) return std::unexpected("bucket exists: " + spec.name);
  Bucket b;
  b.name = spec.name;
  b.versioning = spec.versioning;
  b.storage_class = spec.storage_class;
  b.type = "fns";
  b.az_redundancy = spec.az_redundancy;
  b.project_name = spec.project_name;
  // A configured clock runs here with the store mutex held, so it must not wait for that mutex.
  b.created = now();
  store_.buckets.emplace(spec.name, std::move(b));
  return {};
}

asio::awaitable<ServerResponse> StoreService::handle(ServerRequest& request) {
  // The atomic add gives concurrent requests different numbers, and so different input for their
  // request ids.
  const auto n = request_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  Call call{{.request = request, .service = *this, .request_id = request_id_of(n)}};
  ServerResponse response;
  try {
    std::string_view target = request.target;
    // The path code below drops the first character as a slash, so other forms such as "*" stop
    // here. They never reach dispatch and leave no journal entry.
    if (target.empty() || target.front() != '/') {
      response = error_response(call, invalid_argument("invalid request target"));
    } else {
      const auto q = target.find('?');
      call.raw_path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) call.query = parse_query(target.substr(q + 1), true);
      {
        // When the Host header names a bucket, the whole path after the first slash is the key.
        call.bucket = bucket_from_host(request.header("host").value_or(""), config_.domain);
        std::string_view path = std::string_view(call.raw_path).substr(1);
        if (call.bucket.empty()) {
          // Path style: the first segment names the bucket.
          const auto slash = path.find('/');
          // Splitting comes before decoding, so an encoded slash does not end the bucket name.
          // "/b1/a/b%20c" gives bucket "b1" and key "a/b c"; "/b1" and "/b1/" both leave the key
          // empty, which makes it a bucket request.
          call.bucket = platform::url::percent_decode(path.substr(0, slash));
          path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        }
        call.key = platform::url::percent_decode(path);
        response = co_await dispatch(call);
      }
    }
  } catch (const std::exception& e) {
    // The exception text goes to the log only; the client gets a generic message.
    platform::log::error(kLogTarget, "request {} {} failed: {}", request.method, request.target,
                         e.what());
    response = error_response(call, StoreError{500, "InternalError", "internal error", ""});
  }
  // Added after the try block, so error answers and fault answers carry these headers too.
  response.headers.emplace_back("x-kiv-request-id", call.request_id);
  // Reads the system clock, not now(), so a configured clock or offset does not show in Date.
  response.headers.emplace_back(
      "Date", http_date(std::chrono::floor<std::chrono::seconds>(platform::time::now_utc())));
  co_return response;
}

namespace {

// The operations by the names the request's route gives them.
constexpr Operation<Call> kOperations[] = {
    {"HeadBucket", op_head_bucket},
    {"QueryAKSK", op_query_aksk},
    {"ListObjectsType2", op_list_objects},
    {"ListObjectVersions", op_list_versions},
    {"ListMultipartUploads", op_list_uploads},
    {"GetObject", with_flag<Call, op_get_object, false>},
    {"HeadObject", with_flag<Call, op_get_object, true>},
    {"GetFileStatus", op_get_file_status},
    {"GetObjectTagging", op_get_tagging},
    {"PutObjectTagging", op_put_tagging},
    {"DeleteObjectTagging", op_delete_tagging},
    {"PutObject", op_put_object},
    {"UploadPart", with_flag<Call, op_upload_part, false>},
    {"UploadPartCopy", with_flag<Call, op_upload_part, true>},
    {"AppendObject", op_append_object},
    {"CopyObject", op_copy_object},
    {"SetObjectMeta", op_set_object_meta},
    {"CreateMultipartUpload", op_create_multipart},
    {"CompleteMultipartUpload", op_complete_multipart},
    {"AbortMultipartUpload", op_abort_multipart},
    {"DeleteObject", op_delete_object},
};

}  // namespace

// The order of steps matters: the journal entry comes before authentication, so refused requests
// are recorded too, and fault rules are matched last, so a refused request is never offered to
// them.
asio::awaitable<ServerResponse> StoreService::dispatch(Call& call) {
  ServerRequest& req = call.request;
  call.operation = call.bucket.empty() ? "Unknown" : operation_of(call);
  JournalEntry entry;
  entry.method = req.method;
  entry.target = req.target;
  entry.operation = call.operation;
  entry.bucket = call.bucket;
  entry.key = call.key;
  entry.headers = req.headers;
  const auto seq = journal_.add(std::move(entry));
  // Every return below goes through finish, which completes the entry opened under seq with the
  // body length, final status and fault name.
  auto finish = [&](ServerResponse r, std::string fault) {
    journal_.finish(seq, call.body_length, r.status, std::move(fault));
    return r;
  };

  // Authentication gets the store's own time, so a configured clock or offset applies to it as
  // well.
  RequestView view{req.method, call.bucket, call.key, &call.query, &req.headers, now()};
  auto auth = authenticate(view, keys_, config_.auth);
  if (!auth) {
    const auto& f = auth.error();
    co_return finish(error_response(call, StoreError{f.status, f.code, f.message, f.ec}), "");
  }
  // Other kinds of caller may be authenticated and still be refused here.
  if (call.operation == "QueryAKSK" && auth->kind != AuthKind::IdentityToken)
    co_return finish(
        error_response(call, StoreError{403, "AccessDenied", "the exchange needs an identity token",
                                        "0003-00000012"}),
        "");
  if (auto t = call.get("timeout"); t && !valid_timeout(*t))
    co_return finish(error_response(call, invalid_argument("invalid timeout: " + std::string(*t))),
                     "");

  auto rule = faults_.match(call.operation, call.bucket, call.key);
  // A rule that does not execute answers in place of the operation, which never runs, so the store
  // stays unchanged.
  if (rule && !rule->executes()) {
    if (rule->action == FaultAction::Status)
      co_return finish(scripted_status(call, *rule), std::string(action_name(rule->action)));
    ServerResponse r = error_response(call, StoreError{500, "InternalError", "injected fault", ""});
    shape_answer(r, *rule, kChecksumHeaders);
    co_return finish(std::move(r), std::string(action_name(rule->action)));
  }
  // Must come before the handler runs, because the handler is what reads the request body.
  shape_body(call.body_shape, rule);

  ServerResponse r;
  if (auto run = find_operation<Call>(kOperations, call.operation))
    r = co_await run(call);
  else
    r = error_response(
        call, StoreError{405, "MethodNotAllowed", "the method is not allowed against this resource",
                         "0005-00000002"});

  std::string fault_name;
  // The operation has already run, so its effects stay whatever the rule does to the answer. A
  // PutObject that succeeded under a 503 rule leaves the object stored while the client is told it
  // failed.
  if (rule) {
    fault_name = std::string(action_name(rule->action));
    if (rule->action == FaultAction::Status)
      r = scripted_status(call, *rule);
    else
      co_await apply_fault(r, *rule, call.body_length, kChecksumHeaders);
  }
  // Called after the fault is applied, so the journal shows the altered status, not the one the
  // handler returned.
  co_return finish(std::move(r), std::move(fault_name));
}

}  // namespace emulator::internal
