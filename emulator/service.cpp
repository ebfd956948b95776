/*
 * Takes a request from its arrival to its answer. handle numbers it, splits its target, finds the
 * bucket from the Host header, sends control paths to the control API and the rest to dispatch,
 * and turns exceptions into a 500 answer. dispatch names the operation, opens a journal entry,
 * authenticates, looks for a fault rule, and runs the operation through the table. The error
 * helpers give failures one JSON form. The store's buckets are touched here under its mutex, and
 * the journal and fault script are shared by all requests.
 */
#include "emulator/service.h"

#include "emulator/answer.h"
#include "emulator/body_stream.h"
#include "emulator/call.h"
#include "emulator/fault_apply.h"
#include "emulator/json_text.h"
#include "emulator/object_model.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/time/clock.h"

#include <charconv>

namespace emulator {

namespace asio = boost::asio;
using platform::http::ServerRequest;

namespace {

constexpr std::string_view kLogTarget = "emulator::service";
constexpr std::uint64_t kDocumentLimit = 16ull << 20;

// The operation a request asks for, by method, query and addressing.
std::string operation_of(std::string_view method, const Target& t, bool has_bucket,
                         const platform::http::Headers& headers) {
  const bool has_key = !t.key.empty();
  if (!has_bucket) return method == "GET" ? "ListBuckets" : "Unknown";
  if (!has_key) {
    if (method == "HEAD") return "HeadBucket";
    if (method == "PUT") return "CreateBucket";
    if (method == "DELETE") return "DeleteBucket";
    if (method == "POST" && t.has("delete")) return "DeleteMultiObjects";
    if (method == "GET") {
      if (t.has("uploads")) return "ListMultipartUploads";
      if (t.has("versions")) return "ListObjectVersions";
      return "ListObjectsType2";
    }
    return "Unknown";
  }
  if (method == "GET") {
    if (t.has("stat")) return "GetFileStatus";
    if (t.has("symlink")) return "GetSymlink";
    if (t.has("tagging")) return "GetObjectTagging";
    return "GetObject";
  }
  if (method == "HEAD") return "HeadObject";
  if (method == "PUT") {
    if (t.has("rename")) return "RenameObject";
    if (t.has("tagging")) return "PutObjectTagging";
    if (t.has("symlink")) return "PutSymlink";
    // The copy header decides between two pairs: with uploadId it picks UploadPartCopy over
    // UploadPart, without it CopyObject over PutObject. Rename, tagging and symlink requests have
    // returned by now and ignore it.
    const bool copy = platform::http::find_header(headers, "x-kiv-copy-source").has_value();
    if (t.has("uploadId")) return copy ? "UploadPartCopy" : "UploadPart";
    return copy ? "CopyObject" : "PutObject";
  }
  if (method == "POST") {
    if (t.has("append")) return "AppendObject";
    if (t.has("modify")) return "ModifyObject";
    if (t.has("metadata")) return "SetObjectMeta";
    if (t.has("uploads")) return "CreateMultipartUpload";
    if (t.has("uploadId")) return "CompleteMultipartUpload";
    return "Unknown";
  }
  if (method == "DELETE") {
    if (t.has("tagging")) return "DeleteObjectTagging";
    if (t.has("uploadId")) return "AbortMultipartUpload";
    return "DeleteObject";
  }
  return "Unknown";
}

// Decides what an anonymous caller may do on a bucket that is public for reading. An operation
// missing from this list is refused there with a 403, so a new read operation has to be added.
bool is_read(std::string_view operation) {
  return operation == "GetObject" || operation == "HeadObject" || operation == "GetFileStatus" ||
         operation == "GetSymlink" || operation == "GetObjectTagging" ||
         operation == "HeadBucket" || operation == "ListObjectsType2" ||
         operation == "ListObjectVersions";
}

// auth is null except for failed authentication, where it adds the signature details.
std::string error_json(const Call& call, const ServiceError& e, const AuthFailure* auth) {
  std::string out;
  platform::json::Writer w(out);
  (void)w.begin_object();
  auto member = [&](std::string_view k, std::string_view v) {
    (void)w.key(k);
    json_text(w, v);
  };
  member("Code", e.code);
  member("Message", e.message);
  member("RequestId", call.request_id);
  // Bucket "photos" under domain "localhost" gives "photos.localhost"; without a bucket it is the
  // domain alone.
  member("HostId",
         call.bucket.empty() ? call.config().domain : call.bucket + "." + call.config().domain);
  member("Resource", call.target.raw_path);
  member("Key", call.key);
  member("EC", e.ec);
  // Shows what the emulator computed, so a client can compare it with its own canonical request
  // and string to sign. Left out when the request brought no signature.
  if (auth && !auth->signature_provided.empty()) {
    member("canonical_request", auth->canonical_request);
    member("StringToSign", auth->string_to_sign);
    member("SignatureProvided", auth->signature_provided);
  }
  (void)w.end_object();
  return out;
}

ServerResponse fault_status_response(const Call& call, const FaultRule& rule) {
  std::string error_body;
  // A body written in the rule takes precedence. Otherwise an error body is made for status 300
  // and up, so a rule with status 204 gets none, and neither does a HEAD request.
  if (rule.body.empty() && rule.status >= 300 && call.request.method != "HEAD")
    error_body =
        error_json(call, ServiceError{rule.status, rule.code, rule.message, rule.ec}, nullptr);
  return fault_status_answer(rule, std::move(error_body));
}

// Handed to both fault helpers, so faults treat the same headers whether or not the operation has
// run.
constexpr std::string_view kChecksumHeaders[] = {"x-kiv-hash-crc64ecma"};

}  // namespace

// Reads the whole body into memory, up to limit bytes, and maps each way this can fail to the
// error the client sees. Callers can pass that error straight to error_response.
boost::asio::awaitable<std::expected<std::string, ServiceError>> read_body(Call& call,
                                                                           std::uint64_t limit) {
  auto body = co_await read_whole_body(call.request, limit, call.body_length);
  if (body) co_return std::move(*body);
  switch (body.error().kind) {
    case BodyFailure::Kind::BadLength:
      co_return std::unexpected(invalid_argument("invalid Content-Length"));
    case BodyFailure::Kind::TooLarge:
      co_return std::unexpected(
          ServiceError{400, "EntityTooLarge",
                       "your proposed upload exceeds the maximum allowed size", "0017-00000020"});
    case BodyFailure::Kind::EndedEarly:
      // Leaves the switch for the shared return below, which puts the reader's detail into the
      // message.
      break;
  }
  co_return std::unexpected(ServiceError{
      400, "IncompleteBody", "the request body ended early: " + body.error().detail, ""});
}

ServerResponse error_response(const Call& call, const ServiceError& error) {
  ServerResponse r;
  r.status = error.status;
  r.headers = error.headers;
  // Sent as a header as well as in the body, so that HEAD and 304 answers, which have no body,
  // still carry the code.
  if (!error.ec.empty()) r.headers.emplace_back("x-kiv-ec", error.ec);
  // HTTP allows no body in an answer to HEAD or in a 304.
  if (error.status != 304 && call.request.method != "HEAD") {
    r.body = error_json(call, error, nullptr);
    r.headers.emplace_back("Content-Type", "application/json");
  }
  return r;
}

ServiceError no_such_bucket(const Call&) {
  return ServiceError{404, "NoSuchBucket", "the specified bucket does not exist", "0006-00000001"};
}
ServiceError no_such_key(const Call&) {
  return ServiceError{404, "NoSuchKey", "the specified key does not exist", "0017-00000003"};
}
// Serves both an unreadable Content-Length and a request target that cannot be parsed; the message
// tells them apart.
ServiceError invalid_argument(std::string message) {
  return ServiceError{400, "InvalidArgument", std::move(message), "0005-00000001"};
}

Service::Service(ServiceConfig config) : config_(std::move(config)) {}

std::expected<void, std::string> Service::create_bucket(const BucketSpec& spec) {
  if (spec.type != "fns" && spec.type != "hns")
    return std::unexpected("bucket type must be fns or hns");
  // The lock spans the check and the insert, so two callers creating the same name cannot both
  // succeed.
  std::lock_guard lock(store_.mutex);
  if (store_.buckets.contains(spec.name)) return std::unexpected("bucket exists: " + spec.name);
  Bucket b;
  b.name = spec.name;
  b.type = spec.type;
  b.acl = spec.acl;
  b.versioning = spec.versioning;
  b.created = platform::time::now_utc();
  store_.buckets.emplace(spec.name, std::move(b));
  return {};
}

asio::awaitable<ServerResponse> Service::handle(ServerRequest& request) {
  // fetch_add returns the old value, so the first request is number 1. Relaxed order is enough,
  // since the number has to be unique and orders nothing else.
  const auto n = request_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto target = parse_target(request.target);
  // Call needs a target even when parsing failed, because error_response reads its path; an empty
  // one stands in.
  Call call{{.request = request, .service = *this, .request_id = request_id_of(n)},
            target ? std::move(*target) : Target{}};
  ServerResponse response;
  // Covers control and dispatch alike, so an operation may throw and the client still gets an
  // answer. The catch block has to stay free of co_await, which the language forbids there.
  try {
    if (!target) {
      response = error_response(call, invalid_argument("invalid request target"));
    } else {
      call.bucket = bucket_from_host(request.header("host").value_or(""), config_.domain);
      call.key = call.target.key;
      // Applies when Host names no bucket; with a bucket in Host, the same path is an ordinary key
      // in it.
      if (call.bucket.empty() && call.target.raw_path.starts_with("/_emulator/")) {
        // The control API changes what the emulator answers: loopback peers only.
        if (!request.peer.address().is_loopback())
          response = error_response(
              call,
              ServiceError{403, "AccessDenied", "the control API answers loopback peers only", ""});
        else
          response = co_await control(call);
        // Control answers leave here, the 403 included. They skip dispatch with its journal entry,
        // signature check and fault rules, and carry the request id but not x-kiv-id-2 or Date.
        response.headers.emplace_back("x-kiv-request-id", call.request_id);
        co_return response;
      }
      response = co_await dispatch(call);
    }
  } catch (const std::exception& e) {
    platform::log::error(kLogTarget, "request {} {} failed: {}", request.method, request.target,
                         e.what());
    response = error_response(call, ServiceError{500, "InternalError", "internal error", ""});
  }
  // Added after the catch block, so a 500 answer carries these headers too.
  response.headers.emplace_back("x-kiv-request-id", call.request_id);
  response.headers.emplace_back("x-kiv-id-2", "emu-" + call.request_id);
  response.headers.emplace_back(
      "Date", http_date(std::chrono::floor<std::chrono::seconds>(platform::time::now_utc())));
  co_return response;
}

namespace {

// The operations by the names the request's route gives them.
constexpr Operation<Call> kOperations[] = {
    {"ListBuckets", op_list_buckets},
    {"HeadBucket", op_head_bucket},
    {"CreateBucket", op_create_bucket},
    {"DeleteBucket", op_delete_bucket},
    {"ListObjectsType2", op_list_objects},
    {"ListObjectVersions", op_list_versions},
    {"ListMultipartUploads", op_list_uploads},
    {"DeleteMultiObjects", op_delete_multi},
    {"GetObject", with_flag<Call, op_get_object, false>},
    {"HeadObject", with_flag<Call, op_get_object, true>},
    {"GetFileStatus", op_get_file_status},
    {"GetSymlink", op_get_symlink},
    {"GetObjectTagging", op_get_tagging},
    {"PutObject", op_put_object},
    {"CopyObject", op_copy_object},
    {"RenameObject", op_rename_object},
    {"PutObjectTagging", op_put_tagging},
    {"PutSymlink", op_put_symlink},
    {"UploadPart", with_flag<Call, op_upload_part, false>},
    {"UploadPartCopy", with_flag<Call, op_upload_part, true>},
    {"AppendObject", op_append_object},
    {"ModifyObject", op_modify_object},
    {"SetObjectMeta", op_set_object_meta},
    {"CreateMultipartUpload", op_create_multipart},
    {"CompleteMultipartUpload", op_complete_multipart},
    {"DeleteObjectTagging", op_delete_tagging},
    {"AbortMultipartUpload", op_abort_multipart},
    {"DeleteObject", op_delete_object},
};

}  // namespace

// The order matters. The journal entry comes first, so refused requests are recorded as well.
// Authentication comes before the faults, so a refused request never reaches the fault rules.
asio::awaitable<ServerResponse> Service::dispatch(Call& call) {
  ServerRequest& req = call.request;
  call.operation = operation_of(req.method, call.target, !call.bucket.empty(), req.headers);
  JournalEntry entry;
  entry.method = req.method;
  entry.target = req.target;
  entry.operation = call.operation;
  entry.bucket = call.bucket;
  entry.key = call.key;
  entry.headers = req.headers;
  entry.attempt = std::string(req.header("x-sdk-retry-count").value_or(""));
  const auto seq = journal_.add(std::move(entry));

  // Completes the journal entry opened above and passes the answer through. Each co_return below
  // goes through it. It reads body_length when called, not when the entry was added.
  auto finish = [&](ServerResponse r, std::string fault) {
    journal_.finish(seq, call.body_length, r.status, std::move(fault));
    return r;
  };

  // Authentication.
  SignatureInput sig{req.method, &call.target, &req.headers, platform::time::now_utc(),
                     config_.max_skew_seconds};
  auto auth = verify_signature(sig, config_.keys);
  if (!auth) {
    ServiceError e{auth.error().status, auth.error().code, auth.error().message, auth.error().ec};
    auto r = error_response(call, e);
    // Replaces the body error_response has just built with one that includes the signature
    // details; status and headers stay.
    if (req.method != "HEAD") r.body = error_json(call, e, &auth.error());
    co_return finish(std::move(r), "");
  }
  // Unsigned requests depend on the bucket's ACL. Public write lets every operation through,
  // public read just those is_read names: on a bucket that is public for reading alone, GetObject
  // passes and PutObject gets a 403.
  if (auth->anonymous) {
    bool allowed = false;
    {
      // The inner block frees the mutex before the operation is awaited. A std::mutex must not be
      // held across co_await, because the coroutine may resume on another thread. The bucket
      // pointer is not used after the block for the same reason.
      std::lock_guard lock(store_.mutex);
      if (auto* b = find_bucket(store_, call.bucket))
        allowed = b->public_write() || (b->public_read() && is_read(call.operation));
    }
    if (!allowed)
      co_return finish(
          error_response(call, ServiceError{403, "AccessDenied", "access denied", "0003-00000008"}),
          "");
  }

  // Faults.
  auto rule = faults_.match(call.operation, call.bucket, call.key);
  // These rules answer in place of the operation, which never starts, so the store stays as it
  // was.
  if (rule && !rule->executes()) {
    if (rule->action == FaultAction::Status) {
      co_return finish(fault_status_response(call, *rule), std::string(action_name(rule->action)));
    }
    // Other actions need an answer to work on, so a plain 500 is made first and then shaped by the
    // rule.
    ServerResponse r =
        fault_status_response(call, FaultRule{.action = FaultAction::Status, .status = 500});
    shape_answer(r, *rule, kChecksumHeaders);
    co_return finish(std::move(r), std::string(action_name(rule->action)));
  }

  // Comes before the run, so the operation finds the shape already set in the call. It is called
  // without a rule too.
  shape_body(call.body_shape, rule);
  ServerResponse r;
  // An empty result means the route named no operation in the table, "Unknown" included.
  if (auto run = find_operation<Call>(kOperations, call.operation))
    r = co_await run(call);
  else
    r = error_response(
        call,
        ServiceError{405, "MethodNotAllowed",
                     "the specified method is not allowed against this resource", "0005-00000002"});

  std::string fault_name;
  if (rule) {
    fault_name = std::string(action_name(rule->action));
    // The operation has already run and its changes stay; just the answer is swapped. A client
    // then sees, say, a 500 for an object that was in fact stored, and its retry meets that
    // object.
    if (rule->action == FaultAction::Status) {
      r = fault_status_response(call, *rule);
    } else {
      co_await apply_fault(r, *rule, call.body_length, kChecksumHeaders);
    }
  }
  co_return finish(std::move(r), std::move(fault_name));
}

}  // namespace emulator
