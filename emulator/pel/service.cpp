/*
 * Answers the HTTP API of a file-space service from an in-process store. handle() reads the whole
 * body, sends /_emulator/ requests to control(), and otherwise turns method and path into a Call
 * with a named operation. That call is journaled and matched against the fault rules, then
 * answered by the rule itself, by token(), or by authenticate() followed by dispatch(). dispatch()
 * holds the store lock from start to end and never suspends, so an operation sees and leaves a
 * consistent store. File contents are shared immutable strings, so an answer can still stream them
 * after the lock is gone.
 */
#include "emulator/pel/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "platform/crc/crc64.h"
#include "platform/http/body.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/time/clock.h"
#include "platform/url/percent.h"

namespace pel_emulator {

namespace asio = boost::asio;
namespace http = platform::http;
namespace pj = platform::json;
using platform::bytes::Bytes;

namespace {

// Upper limit, 8 GiB, handed to the body read in handle().
constexpr std::uint64_t kMaxUpload = 8ull << 30;
// A stored body goes out in pieces of at most 1 MiB.
constexpr std::size_t kSlice = 1 << 20;

// A JSON document built member by member.
class Doc {
 public:
  Doc() : w_(out_) { (void)w_.begin_object(); }
  Doc& text(std::string_view k, std::string_view v) {
    (void)w_.key(k);
    (void)w_.string(v);
    return *this;
  }
  Doc& u64(std::string_view k, std::uint64_t v) {
    (void)w_.key(k);
    (void)w_.uint64(v);
    return *this;
  }
  Doc& i64(std::string_view k, std::int64_t v) {
    (void)w_.key(k);
    (void)w_.int64(v);
    return *this;
  }
  Doc& flag(std::string_view k, bool v) {
    (void)w_.key(k);
    (void)w_.boolean(v);
    return *this;
  }
  Doc& map(std::string_view k, const std::map<std::string, std::string>& m) {
    (void)w_.key(k);
    (void)w_.begin_object();
    for (const auto& [a, b] : m) {
      (void)w_.key(a);
      (void)w_.string(b);
    }
    (void)w_.end_object();
    return *this;
  }
  Doc& raw(std::string_view k, const std::string& json) {
    (void)w_.key(k);
    // Parses finished JSON text and writes it back as a value, so that a nested object or array is
    // not quoted as a string. Text that does not parse is written as a default Value.
    auto v = pj::parse(json);
    (void)w_.value(v ? *v : pj::Value{});
    return *this;
  }
  // Adds the closing brace and moves the text out, so it has to be the last call on a Doc.
  std::string done() {
    (void)w_.end_object();
    return std::move(out_);
  }

 private:
  // Must stay declared before w_: members are initialised in declaration order, and the writer is
  // built on this string.
  std::string out_;
  pj::Writer w_;
};

http::ServerResponse json_answer(unsigned status, std::string body) {
  http::ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

http::ServerResponse error_answer(unsigned status, std::string_view code, std::string_view message,
                                  std::string_view request_id) {
  return json_answer(
      status,
      Doc().text("Code", code).text("Message", message).text("RequestId", request_id).done());
}

// Folds a null pointer and a non-string value into empty text. Callers can pass a find() result
// straight in, but can't tell an absent member from an empty one.
std::string text_of(const pj::Value* v) {
  const auto* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

bool flag_of(const pj::Value* v) {
  const auto* b = v ? std::get_if<bool>(&v->data) : nullptr;
  // Only a JSON true counts; an absent member, a number or the text "true" gives false.
  return b && *b;
}

std::optional<std::uint64_t> u64_of(const pj::Value* v) {
  if (!v) return std::nullopt;
  // Accepts only the unsigned alternative, so a value held as signed, as text or as any other type
  // gives none and the caller's default applies.
  if (const auto* u = std::get_if<std::uint64_t>(&v->data)) return *u;
  return std::nullopt;
}

std::map<std::string, std::string> map_of(const pj::Value* v) {
  std::map<std::string, std::string> out;
  if (const auto* o = v ? v->as_object() : nullptr) {
    // A member that isn't a string is kept under its key with an empty value.
    for (const auto& [k, val] : *o) out[k] = text_of(&val);
  }
  return out;
}

// Derived from the CRC-64 and the size, so that storing a large body costs one pass.
std::string etag_of(std::uint64_t crc, std::size_t size) {
  // The checksum is padded to 16 hex digits: crc 0x1f and size 5 give "000000000000001f-5".
  return fmt::format("{:016x}-{}", crc, size);
}

// Returns the first parameter whose decoded name matches. A name without "=" gives an empty value,
// while an absent name gives none.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    // Must happen before percent-decoding: "a+b" means "a b", but the plus that "%2B" decodes to
    // has to survive.
    std::replace(key.begin(), key.end(), '+', ' ');
    if (platform::url::percent_decode(key) != name) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return platform::url::percent_decode(value);
  }
  return std::nullopt;
}

// A stored body as slices that share its storage.
std::unique_ptr<platform::bytes::ByteStream> content_stream(std::shared_ptr<const std::string> data,
                                                            std::size_t from, std::size_t length) {
  std::vector<Bytes> slices;
  const auto* base = reinterpret_cast<const std::uint8_t*>(data->data());
  // For 2.5 MiB this makes slices of 1, 1 and 0.5 MiB. A length of zero makes no slices.
  for (std::size_t off = from; off < from + length; off += kSlice) {
    const std::size_t n = std::min(kSlice, from + length - off);
    slices.push_back(Bytes::from_owner(data, {base + off, n}));
  }
  return http::buffers_body(std::move(slices));
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a size; none when unusable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value,
                                                                   std::uint64_t size) {
  // An empty file has no last byte, so no range can fit it; returning here also keeps size - 1
  // below from wrapping.
  if (!value.starts_with("bytes=") || size == 0) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The whole text has to be digits. A list such as "bytes=0-1,3-4" fails here, because "1,3-4" is
  // not a number.
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
    return v;
  };
  const auto a = value.substr(0, dash), b = value.substr(dash + 1);
  if (a.empty()) {
    auto n = number(b);
    if (!n || *n == 0) return std::nullopt;
    // A suffix longer than the file means the whole file. With size 10, "-3" gives 7 to 9 and
    // "-50" gives 0 to 9.
    const auto len = std::min(*n, size);
    return std::pair{size - len, size - 1};
  }
  auto start = number(a);
  // A start at or past the end is unusable, while an end past it is only clamped below: with size
  // 10, "4-99" gives 4 to 9 and "10-" gives none.
  if (!start || *start >= size) return std::nullopt;
  auto end = b.empty() ? std::optional<std::uint64_t>(size - 1) : number(b);
  if (!end || *end < *start) return std::nullopt;
  return std::pair{*start, std::min(*end, size - 1)};
}

// The checksum is a parameter and not read from f, because a fault rule may ask for a wrong one or
// for none; the stored value stays true.
void describe(http::Headers& h, const StoredFile& f, std::uint64_t crc, bool with_crc) {
  h.emplace_back("x-pel-file-size", std::to_string(f.data->size()));
  h.emplace_back("x-pel-file-etag", f.etag);
  h.emplace_back("x-pel-file-type", "file");
  h.emplace_back("x-pel-file-storage-class", "STANDARD");
  h.emplace_back("x-pel-file-created-at", std::to_string(f.created_at));
  h.emplace_back("x-pel-file-updated-at", std::to_string(f.updated_at));
  h.emplace_back("x-pel-file-is-folder", "false");
  if (with_crc) h.emplace_back("x-pel-file-hash-crc64-ecma", std::to_string(crc));
  if (!f.content_type.empty()) h.emplace_back("Content-Type", f.content_type);
  for (const auto& [k, v] : f.meta) h.emplace_back("x-pel-meta-" + k, v);
  if (!f.version_id.empty()) h.emplace_back("x-pel-version-id", f.version_id);
}

// Makes one entry of a file listing. It takes the checksum straight from the file, so the checksum
// faults don't affect listings.
std::string file_json(const std::string& instance, const std::string& space,
                      const std::string& path, const StoredFile& f) {
  return Doc()
      .text("InstanceID", instance)
      .text("SpaceID", space)
      .text("FilePath", path)
      .text("FileType", "file")
      .text("StorageClass", "STANDARD")
      .map("Meta", f.meta)
      .u64("HashCrc64Ecma", f.crc64)
      .u64("Size", f.data->size())
      .text("Etag", f.etag)
      .i64("CreatedAt", f.created_at)
      .i64("UpdatedAt", f.updated_at)
      .done();
}

}  // namespace

// One parsed request of the service.
struct Service::Call {
  http::ServerRequest* request = nullptr;
  // Chosen in handle() and compared as text in dispatch() and by the fault rules, so a new
  // operation needs the same spelling in each.
  std::string operation;
  std::string instance, space, path, suffix;  // suffix: the ":op" of a file request
  std::string query;
  std::string request_id;
  // Holds the rule matched for this request. handle() applies the status and connection faults,
  // dispatch() the checksum ones.
  std::optional<emulator::FaultRule> fault;
};

Service::Service(ServiceConfig config) : config_(std::move(config)) {
  tokens_.set_lifetime(config_.token_lifetime);
  // The configured token pair is seeded up front, so a client that starts with it is known without
  // a refresh call first.
  tokens_.seed(config_.access_token, config_.refresh_token, config_.token_lifetime);
}

// Returns an empty string when the request may go on, otherwise the reason, which becomes the
// message of the 401.
std::string Service::authenticate(const http::ServerRequest& request) {
  if (!config_.require_auth) return {};
  const auto auth = request.header("authorization");
  if (!auth) return "missing authorization";
  if (auth->starts_with("HMAC-SHA256 ")) {
    // The offset set through the control API is passed along with the allowed skew, so a test can
    // shift the clock that signatures are checked against.
    return verify_signature({request.method, request.target, &request.headers}, config_.access_key,
                            config_.secret_key, config_.region, config_.allowed_skew,
                            std::chrono::seconds(clock_offset_.load()));
  }
  // Whatever scheme word comes before the first space is skipped, and the rest is looked up as a
  // token.
  const auto space = auth->find(' ');
  if (space == std::string_view::npos) return "malformed authorization";
  const auto why = tokens_.check(auth->substr(space + 1));
  return why.empty() ? std::string() : "token " + why;
}

http::ServerResponse Service::token(std::string_view body) {
  // Counted before the body is checked, so refused refreshes show up in the stats too.
  tokens_.count_call();
  auto doc = pj::parse(body);
  if (!doc || text_of(doc->find("grant_type")) != "refresh_token") {
    return json_answer(400, Doc().text("error", "invalid_request").done());
  }
  auto issued = tokens_.refresh(text_of(doc->find("refresh_token")));
  if (!issued) return json_answer(400, Doc().text("error", "invalid_grant").done());
  return json_answer(200, Doc()
                              .text("access_token", issued->access_token)
                              .text("refresh_token", issued->refresh_token)
                              .u64("expires_in", issued->expires_in)
                              .text("token_type", "Bearer")
                              .done());
}

asio::awaitable<http::ServerResponse> Service::control(http::ServerRequest& request,
                                                       std::string body) {
  const std::string_view target = request.target;
  auto doc = pj::parse(body.empty() ? "{}" : body);
  // Targets are compared whole, query included, so a control request with a query string ends in
  // the 404 below.
  if (target == "/_emulator/journal") {
    if (request.method == "DELETE") {
      journal_.clear();
      co_return json_answer(200, "{}");
    }
    co_return json_answer(200, journal_.to_json());
  }
  if (target == "/_emulator/faults") {
    if (request.method == "DELETE") {
      faults_.clear();
      co_return json_answer(200, "{}");
    }
    // Anything but a DELETE adds a rule; the id in the answer comes from the rule list.
    auto rule = emulator::parse_fault_json(body);
    if (!rule) co_return error_answer(400, "InvalidFault", rule.error(), "");
    co_return json_answer(200, Doc().u64("id", faults_.add(std::move(*rule))).done());
  }
  if (target == "/_emulator/tokens" && doc) {
    // Without "expires_in" the seeded token gets the configured lifetime. The separate "lifetime"
    // member changes the token store's own setting, and only when it is given.
    tokens_.seed(text_of(doc->find("access_token")), text_of(doc->find("refresh_token")),
                 u64_of(doc->find("expires_in")).value_or(config_.token_lifetime));
    if (auto lifetime = u64_of(doc->find("lifetime"))) tokens_.set_lifetime(*lifetime);
    co_return json_answer(200, "{}");
  }
  if (target == "/_emulator/tokens/revoke" && doc) {
    tokens_.revoke(text_of(doc->find("access_token")));
    co_return json_answer(200, "{}");
  }
  if (target == "/_emulator/stats") {
    co_return json_answer(200, Doc().u64("token_calls", tokens_.token_calls()).done());
  }
  if (target == "/_emulator/clock" && doc) {
    const auto* skew = doc->find("offset_seconds");
    // Stays zero when the member is absent or not an integer, so posting "{}" puts the clock back.
    std::int64_t offset = 0;
    if (skew) {
      // A JSON integer may arrive in either alternative, signed or unsigned, so both are tried;
      // looking at one alone could silently turn an offset into zero.
      if (const auto* i = std::get_if<std::int64_t>(&skew->data)) offset = *i;
      if (const auto* u = std::get_if<std::uint64_t>(&skew->data))
        offset = static_cast<std::int64_t>(*u);
    }
    clock_offset_ = offset;
    co_return json_answer(200, "{}");
  }
  co_return error_answer(404, "NoSuchControl", "unknown control request", "");
}

asio::awaitable<http::ServerResponse> Service::handle(http::ServerRequest& request) {
  // A copy that lives in the coroutine frame. raw_path below is a view into it and has to stay
  // valid across the suspensions.
  const std::string target = request.target;
  const bool is_control = target.starts_with("/_emulator/");
  // Checked before the body is read, so a remote peer is turned away without its upload being
  // taken in.
  if (is_control && !request.peer.address().is_loopback()) {
    co_return error_answer(403, "AccessDenied", "the control API answers loopback peers only", "");
  }
  std::string body;
  const auto announced = request.header("content-length");
  // The body is read in full before any routing, so later steps run without suspending and the
  // store lock is never held across a wait.
  auto read = co_await http::read_to_end(*request.body, kMaxUpload);
  if (!read) co_return error_answer(400, "IncompleteBody", read.error(), "");
  body = std::move(*read);
  (void)announced;
  if (is_control) co_return co_await control(request, std::move(body));

  Call call;
  call.request = &request;
  // The same id goes into error bodies and into the x-pel-request-id header.
  call.request_id = store_.next_id("req-");
  const auto q = target.find('?');
  const std::string_view raw_path = std::string_view(target).substr(0, q);
  call.query = q == std::string::npos ? std::string() : target.substr(q + 1);

  if (raw_path == "/v2/oauth/token" && request.method == "POST") {
    call.operation = "Token";
  } else {
    // /v1/instances/{i}/spaces[/{s}[/files[/{path}[:op]] | /folders/{path}]]
    std::vector<std::string> parts;
    // Starts after the leading slash. "/v1/instances/i/spaces/s/files/a/b" splits into v1,
    // instances, i, spaces, s, files, a, b, so the file path begins at index 6. Splitting the raw
    // text before decoding keeps an escaped slash inside its segment.
    std::size_t start = 1;
    // The comparison includes equality so that a trailing slash yields a last, empty segment.
    while (start <= raw_path.size()) {
      const auto slash = raw_path.find('/', start);
      parts.emplace_back(raw_path.substr(start, slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts.size() < 3 || parts[0] != "v1" || parts[1] != "instances" ||
        parts[3 - 1 + 0].empty()) {
      co_return error_answer(404, "NoSuchResource", "unknown path", call.request_id);
    }
    call.instance = platform::url::percent_decode(parts[2]);
    if (parts.size() == 4 && parts[3] == "spaces") {
      call.operation = "ListSpaces";
    } else if (parts.size() >= 5 && parts[3] == "spaces") {
      call.space = platform::url::percent_decode(parts[4]);
      if (parts.size() == 5) {
        call.operation = "GetSpace";
      } else if (parts.size() == 6 && parts[5] == "files") {
        call.operation = "ListFiles";
      } else if (parts.size() >= 7 && (parts[5] == "files" || parts[5] == "folders")) {
        // The operation suffix is a literal ":" in the last raw segment; a
        // ":" inside a name arrives escaped.
        std::string& last = parts.back();
        // Folder paths keep their colons, since only file requests carry a suffix. For files,
        // "a%3Ab:copy" gives the suffix "copy" and the path "a:b".
        if (parts[5] == "files") {
          if (const auto colon = last.rfind(':'); colon != std::string::npos) {
            call.suffix = last.substr(colon + 1);
            last.resize(colon);
          }
        }
        std::string joined;
        for (std::size_t i = 6; i < parts.size(); ++i) joined += (i > 6 ? "/" : "") + parts[i];
        // Decoded only now, after the suffix is cut off; decoding first would make an escaped
        // colon look like the start of a suffix.
        call.path = platform::url::percent_decode(joined);
        const std::string& m = request.method;
        if (parts[5] == "folders") {
          // An empty operation stands for a method that doesn't fit the path, and it becomes the
          // 405 below.
          call.operation = m == "DELETE" ? "DeleteFolder" : m == "POST" ? "RenameFolder" : "";
        } else if (call.suffix.empty()) {
          call.operation = m == "HEAD"                   ? "HeadFile"
                           : m == "GET"                  ? "GetFile"
                           : m == "DELETE"               ? "DeleteFile"
                           : (m == "POST" || m == "PUT") ? "PutFile"
                                                         : "";
        } else {
          // With a suffix, the suffix alone picks the operation; the request method is not looked
          // at.
          static const std::map<std::string, std::string> kOps = {
              {"uploadPart", "UploadPart"},
              {"uploadPartCopy", "UploadPartCopy"},
              {"initiateMultipart", "InitiateMultipart"},
              {"completeMultipart", "CompleteMultipart"},
              {"abortMultipart", "AbortMultipart"},
              {"meta", "SetMeta"},
              {"copy", "CopyFile"},
              {"rename", "RenameFile"}};
          auto it = kOps.find(call.suffix);
          call.operation = it == kOps.end() ? "" : it->second;
        }
      }
    }
    // Requests refused here or with the 404 above leave before the journal and the fault rules, so
    // they neither appear in the journal nor use up a rule.
    if (call.operation.empty())
      co_return error_answer(405, "MethodNotAllowed", "unknown request", call.request_id);
  }

  emulator::JournalEntry entry;
  entry.method = request.method;
  entry.target = target;
  entry.operation = call.operation;
  // Instance and space share the journal's single bucket field, joined by "#"; the fault match
  // below uses the same form. A token request has neither, so its bucket is "#".
  entry.bucket = call.instance + "#" + call.space;
  entry.key = call.path;
  entry.headers = request.headers;
  // Changes the entry's own copy of the headers; the request keeps the real value for the
  // signature check.
  for (auto& [name, value] : entry.headers) {
    if (http::iequals(name, "x-security-token")) value = "****";
  }
  entry.body_length = body.size();
  if (auto a = request.header("x-sdk-retry-count")) entry.attempt = std::string(*a);
  // Added before the work is done; the sequence number lets finish() complete this same entry with
  // the outcome.
  const auto seq = journal_.add(std::move(entry));

  call.fault = faults_.match(call.operation, call.instance + "#" + call.space, call.path);
  http::ServerResponse response;
  // This kind of rule answers in place of the service, ahead of authentication and dispatch, so
  // nothing is stored, deleted or issued.
  if (call.fault && call.fault->action == emulator::FaultAction::Status &&
      !call.fault->executes()) {
    const auto& f = *call.fault;
    // A rule with status 503 and no body gets the usual JSON error built from its code and
    // message. A rule with its own body, or with a status below 300, is sent just as written.
    if (f.body.empty() && f.status >= 300) {
      response = error_answer(f.status, f.code, f.message, call.request_id);
    } else {
      response.status = f.status;
      response.body = f.body;
    }
    for (const auto& h : f.headers) response.headers.push_back(h);
    // A rule that asks for this header gets its body moved into a stream and the header itself
    // taken out again, so the header isn't sent as literal text next to a plain body.
    if (http::find_header(f.headers, "transfer-encoding")) {
      std::erase_if(response.headers,
                    [](const auto& h) { return http::iequals(h.first, "transfer-encoding"); });
      response.stream = http::buffers_body({Bytes::from_string(std::move(response.body))});
      response.body.clear();
    }
  } else if (call.operation == "Token") {
    response = token(body);
  } else if (auto why = authenticate(request); !why.empty()) {
    // Depends on the exact text: authenticate() puts "token " before the reason from the token
    // store. Changing either wording would turn ExpiredToken into AccessDenied, and clients could
    // no longer tell when to refresh.
    const bool expired = why == "token expired";
    response = error_answer(401, expired ? "ExpiredToken" : "AccessDenied", why, call.request_id);
  } else {
    response = dispatch(call, body);
  }
  if (call.fault && call.fault->action != emulator::FaultAction::Status) {
    using emulator::FaultAction;
    const auto& f = *call.fault;
    // These faults disturb only the delivery. The operation has already run, so a client that sees
    // a reset may find its write stored when it retries.
    switch (f.action) {
      case FaultAction::ResetBeforeStatus:
        response.fault = {http::Fault::Kind::ResetBeforeStatus};
        break;
      case FaultAction::ResetAfterBytes:
        response.fault = {http::Fault::Kind::ResetAfterBodyBytes, f.after_bytes};
        break;
      case FaultAction::Stall:
        response.fault = {http::Fault::Kind::StallBeforeStatus, 0, f.stall};
        break;
      case FaultAction::StallAfterBytes:
        response.fault = {http::Fault::Kind::StallAfterBodyBytes, f.after_bytes, f.stall};
        break;
      case FaultAction::Close:
        response.fault = {http::Fault::Kind::CloseAfterResponse};
        break;
      // The checksum faults need nothing here, because dispatch() has already applied them to the
      // answer.
      default:
        break;
    }
  }
  response.headers.emplace_back("x-pel-request-id", call.request_id);
  journal_.finish(seq, body.size(), response.status,
                  call.fault ? std::string(emulator::action_name(call.fault->action)) : "");
  co_return response;
}

// Runs one operation under the store lock and returns its answer. The branches go from those that
// need no file, through those on one file or folder, to the multipart ones that need a known
// upload; each block relies on the lookups done above it. The body may be moved from.
http::ServerResponse Service::dispatch(Call& call, std::string& body) {
  const auto now = platform::time::now_unix_ms();
  const bool wrong_crc = call.fault && call.fault->action == emulator::FaultAction::WrongChecksum;
  const bool no_crc = call.fault && call.fault->action == emulator::FaultAction::MissingChecksum;
  // XOR with a non-zero constant always gives a different number, so the client is sure to see a
  // mismatch. Only the reported value changes, not the stored one.
  const auto reported = [&](std::uint64_t crc) { return wrong_crc ? crc ^ 0x5a5a : crc; };
  // The members a write's answer gives of the file it stored, up to its times.
  const auto describe_written = [&](Doc& d, const StoredFile& stored) {
    d.text("InstanceID", call.instance)
        .text("SpaceID", call.space)
        .text("FilePath", call.path)
        .u64("Size", stored.data->size())
        .text("Etag", stored.etag)
        .map("Meta", stored.meta);
    if (!no_crc) d.u64("HashCrc64Ecma", reported(stored.crc64));
    d.i64("CreatedAt", stored.created_at).i64("UpdatedAt", stored.updated_at);
  };
  // Held until the method returns. The iterators and references into the space used below are
  // valid only while no other request can change it.
  auto lock = store_.lock();
  const auto& op = call.operation;
  const auto& rid = call.request_id;
  // Parsed for every operation, also for raw file bytes, where failure is normal. A failed parse
  // is an error only in the branches that need JSON.
  auto doc = pj::parse(body.empty() ? "{}" : body);

  if (op == "ListSpaces") {
    // The array is built as text and handed to raw(), since Doc itself writes only objects.
    std::string spaces = "[";
    bool first = true;
    for (auto& [name, space] : store_.spaces_of(call.instance)) {
      spaces +=
          (first ? "" : ",") +
          Doc().text("InstanceID", call.instance).text("SpaceID", name).text("Name", name).done();
      first = false;
    }
    spaces += "]";
    return json_answer(
        200, Doc().raw("Spaces", spaces).text("NextMarker", "").flag("IsTruncated", false).done());
  }
  // From here on a space is always at hand; there is no not-found answer for one.
  Space& space = store_.space(call.instance, call.space);
  if (op == "GetSpace") {
    std::uint64_t used = 0;
    // Usage is summed afresh on each request, so no running total has to be kept in step with
    // writes and deletes.
    for (const auto& [p, f] : space.files) used += f.data->size();
    const std::string info =
        Doc()
            .text("InstanceID", call.instance)
            .text("SpaceID", call.space)
            .text("Name", call.space)
            .raw("Quota", Doc()
                              .text("Quota", space.quota)
                              .text("StorageSizeQuota", space.quota)
                              .flag("QuotaBypass", false)
                              .done())
            .raw("Usage", Doc().text("StorageSizeUsed", std::to_string(used)).done())
            .i64("CreatedAt", space.created_at)
            .done();
    return json_answer(200, Doc().raw("Space", info).done());
  }
  if (op == "ListFiles") {
    const std::string prefix = query_value(call.query, "prefix").value_or("");
    const std::string delimiter = query_value(call.query, "delimiter").value_or("");
    const std::string marker = query_value(call.query, "marker").value_or("");
    std::int64_t limit = 1000;
    if (auto l = query_value(call.query, "limit")) {
      std::from_chars(l->data(), l->data() + l->size(), limit);
      if (limit <= 0 || limit > 1000)
        return error_answer(400, "InvalidArgument", "limit out of range", rid);
    }
    std::string files = "[", folders = "[";
    std::set<std::string> seen_folders;
    std::int64_t count = 0;
    // The marker is the last entry of the previous page; a page that ends
    // early names its own last entry.
    std::string last, next;
    // Starts strictly after the marker, so the previous page's last entry isn't repeated. The
    // map's key order makes the paging work.
    for (auto it = space.files.upper_bound(marker); it != space.files.end(); ++it) {
      if (!it->first.starts_with(prefix)) continue;
      const auto rest = std::string_view(it->first).substr(prefix.size());
      std::optional<std::string> folder;
      if (!delimiter.empty()) {
        if (auto d = rest.find(delimiter); d != std::string_view::npos) {
          // Everything up to and including the first delimiter after the prefix: with prefix "a/"
          // and delimiter "/", the key "a/b/c" falls under folder "a/b/".
          folder = prefix + std::string(rest.substr(0, d + delimiter.size()));
          // Skips further keys of a folder already listed, on this page or an earlier one. If a
          // page ended with "a/b/", the next starts at "a/b/c", whose folder equals the marker and
          // is passed over.
          if (*folder <= marker || seen_folders.contains(*folder)) continue;
        }
      }
      // Reached only when one more entry really exists, so a page that is exactly full at the end
      // is not marked truncated. With limit 2 and files a, b, c, the page stops at c and
      // NextMarker is "b".
      if (count == limit) {
        next = last;
        break;
      }
      // A folder counts as one entry towards the limit, however many files it holds.
      ++count;
      if (folder) {
        seen_folders.insert(*folder);
        // The text starts as "[", so a size above 1 means an entry is already there and a comma is
        // due.
        folders += (folders.size() > 1 ? "," : "") +
                   Doc().text("Folder", *folder).i64("UpdatedAt", it->second.updated_at).done();
        last = *folder;
        continue;
      }
      files += (files.size() > 1 ? "," : "") +
               file_json(call.instance, call.space, it->first, it->second);
      last = it->first;
    }
    return json_answer(200, Doc()
                                .text("Prefix", prefix)
                                .text("Marker", marker)
                                .i64("MaxKeys", limit)
                                .text("NextMarker", next)
                                .text("Delimiter", delimiter)
                                .flag("IsTruncated", !next.empty())
                                .raw("Folders", folders + "]")
                                .raw("Files", files + "]")
                                .done());
  }
  const auto& request = *call.request;
  // May be end(); each branch that needs an existing file checks that itself.
  auto found = space.files.find(call.path);
  auto missing = [&] { return error_answer(404, "NoSuchFile", "file not found", rid); };

  if (op == "HeadFile" || op == "GetFile") {
    // With an uploadId, the request reads a part that is already uploaded, not the finished file.
    if (auto upload_id = query_value(call.query, "uploadId")) {
      auto up = space.uploads.find(*upload_id);
      const auto number = query_value(call.query, "partNumber").value_or("");
      // Stays 0 when the number is absent or unreadable. Stored parts are numbered from 1, so that
      // leads to the 404.
      std::int32_t n = 0;
      std::from_chars(number.data(), number.data() + number.size(), n);
      if (up == space.uploads.end() || !up->second.parts.contains(n)) {
        return error_answer(404, "NoSuchUpload", "no such upload or part", rid);
      }
      const auto& part = up->second.parts.at(n);
      http::ServerResponse r;
      r.headers = {{"x-pel-file-size", std::to_string(part.data->size())},
                   {"x-pel-file-hash-crc64-ecma", std::to_string(reported(part.crc64))}};
      if (op == "GetFile") r.stream = content_stream(part.data, 0, part.data->size());
      return r;
    }
    if (found == space.files.end()) {
      // Folders are not stored; one exists only while some file lies under it. HEAD on "a" finds
      // "a/b" as the first key from "a/" on and answers as a folder.
      if (op == "HeadFile" && space.files.lower_bound(call.path + "/") != space.files.end() &&
          space.files.lower_bound(call.path + "/")->first.starts_with(call.path + "/")) {
        http::ServerResponse r;
        r.headers = {{"x-pel-is-folder", "true"}, {"x-pel-file-size", "0"}};
        return r;
      }
      return missing();
    }
    const StoredFile& f = found->second;
    // Checked before the range, so a stale etag gives 412 even when the range is bad too.
    if (auto m = request.header("if-match"); m && *m != f.etag) {
      return error_answer(412, "PreconditionFailed", "etag does not match", rid);
    }
    http::ServerResponse r;
    std::uint64_t from = 0, length = f.data->size();
    bool partial = false;
    if (auto range = request.header("range")) {
      auto parsed = parse_range(*range, f.data->size());
      if (!parsed) return error_answer(416, "InvalidRange", "range not satisfiable", rid);
      from = parsed->first;
      // Both ends are inclusive: 4 to 9 is 6 bytes. parse_range never gives an end before the
      // start, so this can't wrap.
      length = parsed->second - parsed->first + 1;
      partial = true;
    }
    // Size, etag and checksum describe the whole file even when only a range is sent.
    describe(r.headers, f, reported(f.crc64), !no_crc);
    if (partial) {
      r.status = 206;
      r.headers.emplace_back(
          "Content-Range", fmt::format("bytes {}-{}/{}", from, from + length - 1, f.data->size()));
    }
    if (op == "GetFile") {
      r.headers.emplace_back("Content-Length", std::to_string(length));
      // The stream shares ownership of the content, so replacing or deleting the file while it is
      // being sent doesn't disturb the answer.
      r.stream =
          content_stream(f.data, static_cast<std::size_t>(from), static_cast<std::size_t>(length));
    }
    return r;
  }
  if (op == "PutFile") {
    // With "*" the write may only create, never replace.
    if (auto m = request.header("if-none-match"); m && *m == "*" && found != space.files.end()) {
      return error_answer(409, "FileAlreadyExists", "the file exists", rid);
    }
    if (auto m = request.header("if-match");
        m && (found == space.files.end() || found->second.etag != *m)) {
      return error_answer(412, "PreconditionFailed", "etag does not match", rid);
    }
    StoredFile f;
    // Checksum and etag have to be taken before the body is moved into shared storage two lines
    // on.
    f.crc64 = platform::crc::crc64(std::string_view(body));
    f.etag = etag_of(f.crc64, body.size());
    f.data = std::make_shared<const std::string>(std::move(body));
    if (auto ct = request.header("content-type")) f.content_type = std::string(*ct);
    for (const auto& [name, value] : request.headers) {
      const std::string lowered = http::to_lower(name);
      // The prefix is 11 characters long, so "X-Pel-Meta-Color" is stored under "color". Names are
      // lowered first, which makes the match independent of case.
      if (lowered.starts_with("x-pel-meta-")) f.meta[lowered.substr(11)] = value;
    }
    // Replacing a file keeps its creation time. It has to be read here, before the assignment
    // below overwrites the old entry.
    f.created_at = found != space.files.end() ? found->second.created_at : now;
    f.updated_at = now;
    f.version_id = store_.next_id("v");
    const StoredFile& stored = space.files[call.path] = std::move(f);
    Doc d;
    describe_written(d, stored);
    d.text("VersionId", stored.version_id);
    auto r = json_answer(200, d.done());
    r.headers.emplace_back("x-pel-version-id", stored.version_id);
    return r;
  }
  if (op == "DeleteFile") {
    if (found == space.files.end()) return missing();
    space.files.erase(found);
    return json_answer(200, "{}");
  }
  if (op == "SetMeta") {
    if (found == space.files.end()) return missing();
    if (!doc) return error_answer(400, "MalformedJSON", doc.error().to_string(), rid);
    if (const auto* ct = doc->find("ContentType")) found->second.content_type = text_of(ct);
    // The given map replaces the old one as a whole, so "Meta": {} clears it. Leaving the member
    // out keeps the old map, and the same goes for ContentType above.
    if (doc->find("Meta")) found->second.meta = map_of(doc->find("Meta"));
    found->second.updated_at = now;
    return json_answer(200, Doc()
                                .text("InstanceID", call.instance)
                                .text("SpaceID", call.space)
                                .text("FilePath", call.path)
                                .i64("UpdatedAt", now)
                                .done());
  }
  if (op == "CopyFile") {
    if (found == space.files.end()) return missing();
    if (!doc) return error_answer(400, "MalformedJSON", doc.error().to_string(), rid);
    const std::string to_space = text_of(doc->find("CopyToSpaceId"));
    std::string to_path = text_of(doc->find("CopyToPath"));
    // An empty or absent target space means the source's own space.
    Space& target = store_.space(call.instance, to_space.empty() ? call.space : to_space);
    if (target.files.contains(to_path)) {
      if (!flag_of(doc->find("AutoRename")))
        return error_answer(409, "FileAlreadyExists", "the target exists", rid);
      // Picks a new name by adding a dot and a fresh id; the answer carries the final path, since
      // the client can't foresee it.
      to_path += "." + store_.next_id("copy");
    }
    // Copies the record but shares the content, which is immutable. Only the update time changes;
    // etag, checksum and creation time stay those of the source.
    StoredFile copy = found->second;
    copy.updated_at = now;
    target.files[to_path] = std::move(copy);
    return json_answer(200, Doc()
                                .text("CopyToInstanceId", call.instance)
                                .text("CopyToSpaceId", to_space)
                                .text("CopyToFilePath", to_path)
                                .text("Status", "Success")
                                .i64("CopyAt", now)
                                .done());
  }
  if (op == "RenameFile") {
    if (found == space.files.end()) return missing();
    if (!doc) return error_answer(400, "MalformedJSON", doc.error().to_string(), rid);
    const std::string to = text_of(doc->find("NewFilePath"));
    // Without ForbidOverwrite an existing target is replaced.
    if (space.files.contains(to) && flag_of(doc->find("ForbidOverwrite"))) {
      return error_answer(409, "FileAlreadyExists", "the target exists", rid);
    }
    // Taken out and erased before the insert, so renaming a file to its own path keeps it. Erasing
    // afterwards would delete the entry just written.
    StoredFile moved = std::move(found->second);
    space.files.erase(found);
    moved.updated_at = now;
    space.files[to] = std::move(moved);
    return json_answer(200, Doc()
                                .text("InstanceID", call.instance)
                                .text("SpaceID", call.space)
                                .text("FilePath", to)
                                .i64("UpdatedAt", now)
                                .done());
  }
  // The trailing slash keeps folder "a" from matching a file such as "ab".
  const std::string folder = call.path.ends_with('/') ? call.path : call.path + "/";
  if (op == "RenameFolder" || op == "DeleteFolder") {
    // The names are collected before anything changes. Renaming "a/" to "a/b/" puts new keys
    // inside the range being walked, and a direct loop would meet them again.
    std::vector<std::string> inside;
    for (auto it = space.files.lower_bound(folder);
         it != space.files.end() && it->first.starts_with(folder); ++it) {
      inside.push_back(it->first);
    }
    if (inside.empty()) return error_answer(404, "NoSuchFolder", "folder not found", rid);
    std::string to;
    if (op == "RenameFolder") {
      if (!doc) return error_answer(400, "MalformedJSON", doc.error().to_string(), rid);
      to = text_of(doc->find("NewFolderPath"));
      if (!to.ends_with('/')) to += '/';
    }
    for (const auto& p : inside) {
      // Moves the map node out whole, so a rename changes the key without copying the file. For a
      // delete the node is simply dropped at the end of the pass.
      auto node = space.files.extract(p);
      if (op == "RenameFolder") {
        // Swaps the folder part only: with "a/" renamed to "z/", "a/x/y" becomes "z/x/y".
        node.key() = to + p.substr(folder.size());
        space.files.insert(std::move(node));
      }
    }
    return json_answer(200, Doc()
                                .text("InstanceID", call.instance)
                                .text("SpaceID", call.space)
                                .text("FolderPath", op == "RenameFolder" ? to : folder)
                                .i64("UpdatedAt", now)
                                .done());
  }
  if (op == "InitiateMultipart") {
    Upload up;
    // Kept so that later calls can be checked against the path the upload was opened for.
    up.path = call.path;
    // A body that isn't JSON is not an error here; the upload just starts without type and
    // metadata.
    if (doc) {
      up.content_type = text_of(doc->find("ContentType"));
      up.meta = map_of(doc->find("Meta"));
    }
    const std::string id = store_.next_id("upload-");
    space.uploads[id] = std::move(up);
    return json_answer(200, Doc()
                                .text("InstanceID", call.instance)
                                .text("SpaceID", call.space)
                                .text("FilePath", call.path)
                                .text("UploadId", id)
                                .done());
  }
  // The query comes first, then the JSON body. The operations below all need an upload, so the
  // lookup is done once for them.
  const std::string upload_id =
      query_value(call.query, "uploadId").value_or(doc ? text_of(doc->find("UploadId")) : "");
  auto up = space.uploads.find(upload_id);
  // An id used with another path is treated as unknown, so parts can't end up in the wrong file.
  if (up == space.uploads.end() || up->second.path != call.path) {
    return error_answer(404, "NoSuchUpload", "no such upload", rid);
  }
  if (op == "UploadPart" || op == "UploadPartCopy") {
    const auto number = query_value(call.query, "partNumber").value_or("");
    std::int32_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // Needs the whole text to be a number from 1 to 10000; "5x" and an absent number are both
    // refused.
    if (ec != std::errc() || end != number.data() + number.size() || n < 1 || n > 10000) {
      return error_answer(400, "InvalidArgument", "part number out of range", rid);
    }
    std::string data;
    if (op == "UploadPartCopy") {
      if (!doc) return error_answer(400, "MalformedJSON", doc.error().to_string(), rid);
      auto src = space.files.find(text_of(doc->find("FromPath")));
      if (src == space.files.end()) return missing();
      std::uint64_t from = u64_of(doc->find("RangeStart")).value_or(0);
      // The last byte is inclusive and defaults to the end of the source. An empty source gets 0,
      // because size - 1 would wrap.
      std::uint64_t last =
          u64_of(doc->find("RangeEnd"))
              .value_or(src->second.data->empty() ? 0 : src->second.data->size() - 1);
      // When given, "Range" replaces both RangeStart and RangeEnd.
      if (const auto* r = doc->find("Range")) {
        auto parsed = parse_range(text_of(r), src->second.data->size());
        if (!parsed) return error_answer(416, "InvalidRange", "range not satisfiable", rid);
        from = parsed->first;
        last = parsed->second;
      }
      if (!src->second.data->empty()) {
        // Keeps the length below from wrapping and substr from starting past the end. For a source
        // of 10 bytes, 4 to 9 copies 6 bytes and an end of 10 is refused.
        if (last >= src->second.data->size() || from > last)
          return error_answer(416, "InvalidRange", "range not satisfiable", rid);
        data = src->second.data->substr(from, last - from + 1);
      }
    } else {
      data = std::move(body);
    }
    StoredPart part;
    part.crc64 = platform::crc::crc64(std::string_view(data));
    part.etag = etag_of(part.crc64, data.size());
    part.data = std::make_shared<const std::string>(std::move(data));
    // Sending the same number again replaces the earlier part, so a client can simply retry one.
    const StoredPart& stored = up->second.parts[n] = std::move(part);
    Doc d;
    d.text("InstanceID", call.instance)
        .text("SpaceID", call.space)
        .text("FilePath", call.path)
        .i64("PartNumber", n)
        .text("ETag", stored.etag);
    if (op == "UploadPart" && !no_crc) d.u64("HashCrc64Ecma", reported(stored.crc64));
    if (op == "UploadPartCopy") d.i64("UpdatedAt", now);
    return json_answer(200, d.done());
  }
  if (op == "AbortMultipart") {
    space.uploads.erase(up);
    return json_answer(200, Doc()
                                .text("InstanceID", call.instance)
                                .text("SpaceID", call.space)
                                .text("FilePath", call.path)
                                .done());
  }
  if (op == "CompleteMultipart") {
    if (!doc) return error_answer(400, "MalformedJSON", doc.error().to_string(), rid);
    const auto* parts = doc->find("Parts") ? doc->find("Parts")->as_array() : nullptr;
    if (!parts || parts->empty()) return error_answer(400, "InvalidPart", "no parts", rid);
    std::string data;
    std::uint64_t crc = 0;
    std::int64_t previous = 0;
    for (const auto& p : *parts) {
      const auto number = u64_of(p.find("PartNumber")).value_or(0);
      auto it = up->second.parts.find(static_cast<std::int32_t>(number));
      // Each listed part must exist, carry the etag from its upload and have a higher number than
      // the one before. 1, 3, 7 passes; 1, 3, 3 fails on the last. An absent number counts as 0
      // and fails too.
      if (it == up->second.parts.end() || it->second.etag != text_of(p.find("ETag")) ||
          static_cast<std::int64_t>(number) <= previous) {
        // Returns with the upload untouched, so the client can correct its list and complete
        // again.
        return error_answer(400, "InvalidPart",
                            fmt::format("part {} is missing or out of order", number), rid);
      }
      previous = static_cast<std::int64_t>(number);
      // Joins the checksums by the length of each part, so the checksum of the whole file comes
      // without another pass over the data.
      crc = platform::crc::crc64_combine(crc, it->second.crc64, it->second.data->size());
      data += *it->second.data;
    }
    // Checked again at completion, because another request may have created the file since the
    // upload began.
    if (auto m = request.header("if-none-match");
        m && *m == "*" && space.files.contains(call.path)) {
      return error_answer(409, "FileAlreadyExists", "the file exists", rid);
    }
    StoredFile f;
    f.crc64 = crc;
    f.etag = etag_of(f.crc64, data.size());
    f.data = std::make_shared<const std::string>(std::move(data));
    f.content_type = up->second.content_type;
    f.meta = up->second.meta;
    f.created_at = f.updated_at = now;
    // Comes after type and metadata have been copied out of the upload. Parts that were uploaded
    // but not listed go with it.
    space.uploads.erase(up);
    const StoredFile& stored = space.files[call.path] = std::move(f);
    Doc d;
    describe_written(d, stored);
    return json_answer(200, d.done());
  }
  return error_answer(405, "MethodNotAllowed", "unknown request", rid);
}

}  // namespace pel_emulator
