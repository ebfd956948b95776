/*
 * Turns a request description into HTTP exchanges. Path builders make the raw and encoded path;
 * execute then runs attempts, each with a newly prepared body, and send_attempt builds the URL and
 * headers, adds the authorization and sends. execute hands back an answer whatever its status,
 * while execute_checked and read_json_answer sit on top of it, read bodies under a size cap and
 * turn error statuses into errors. Credentials live in a shared cell that each authenticated
 * attempt loads again, so a replacement takes effect from the next attempt, even in the middle of
 * a retry sequence.
 */
#include "orv_pel_sdk/client/pel_client.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "orv_pel_sdk/auth.h"
#include "orv_pel_sdk/client/retry.h"
#include "orv_pel_sdk/dns.h"
#include "orv_pel_sdk/file.h"
#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/http/request_url.h"
#include "platform/log/log.h"
#include "platform/text/trim.h"
#include "platform/time/clock.h"

namespace orv_pel_sdk {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::string_view kTarget = "orv_pel_sdk::client";

// Encodes a query name or value byte by byte in form style, where a space becomes "+" and not
// "%20". The UTF-8 text "a b/é" becomes "a+b%2F%C3%A9".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned so that c >> 4 stays within 0 to 15. Where char is signed, a
  // byte such as 0xC3 would be negative and would index before kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Empty texts pass, and list_spaces depends on that: it asks space_path for a path with an empty
// space id.
PelResult<void> check_space_texts(std::string_view instance_id, std::string_view space_id) {
  if (instance_id.find('#') != std::string_view::npos ||
      space_id.find('#') != std::string_view::npos) {
    return std::unexpected(PelSdkError::client(
        fmt::format("invalid space \"{}#{}\": \"#\" is not allowed in an instance id or space",
                    instance_id, space_id)));
  }
  return {};
}

// Encodes each piece between slashes on its own, so the slashes remain separators in the result.
// Empty pieces are kept, so a doubled or trailing "/" survives. `what` only names the kind of path
// in the error text.
PelResult<std::string> encode_segments(std::string_view path, std::string_view what) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    // With no slash left, `slash` is npos and the length is still at least what remains, so substr
    // takes the rest. For "a/" the second round starts at 2, the size of the text, which substr
    // accepts and answers with an empty segment.
    const std::string_view segment = path.substr(start, slash - start);
    // Only a whole segment counts: "a/../b" is refused, while "a..b" and "..a" pass.
    if (segment == "." || segment == "..") {
      return std::unexpected(PelSdkError::client(
          fmt::format("invalid {} \"{}\": \".\" and \"..\" segments are not allowed", what, path)));
    }
    out += auth::uri_encode(segment, true);
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

std::string request_id_or_dash(const http::Headers& headers) {
  for (std::string_view name : {"x-pel-request-id", "x-request-id"}) {
    // The first header present decides. An unprintable x-pel-request-id gives "-" at once, without
    // a look at x-request-id, and its bytes stay out of the log line.
    if (auto v = http::find_header(headers, name))
      return client::is_printable(*v) ? std::string(*v) : "-";
  }
  return "-";
}

std::int64_t elapsed_ms(platform::time::MonotonicTime since) {
  return platform::time::elapsed_ms(since);
}

// A colon in the host means an IPv6 address, which needs brackets so that its colons are not read
// as the start of a port: "::1" with port 8443 gives "[::1]:8443". The host is expected to arrive
// without brackets.
std::string host_header(const http::RequestUrl& url, bool explicit_port) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (explicit_port) host += fmt::format(":{}", url.port);
  return host;
}

// Whether the authority carries a port other than its scheme's default.
bool has_explicit_port(const http::RequestUrl& url) { return url.port != (url.https ? 443 : 80); }

}  // namespace

PelResult<RequestPath> space_path(std::string_view instance_id, std::string_view space_id) {
  if (auto ok = check_space_texts(instance_id, space_id); !ok) return std::unexpected(ok.error());
  RequestPath p;
  // The two forms are built from the same pieces and must keep naming the same resource, because
  // the raw one is signed and the encoded one is sent. An empty space id leaves both ending in
  // "/spaces/"; list_spaces removes that last slash.
  p.raw = fmt::format("/v1/instances/{}/spaces/{}", instance_id, space_id);
  p.encoded = fmt::format("/v1/instances/{}/spaces/{}", auth::uri_encode(instance_id, true),
                          auth::uri_encode(space_id, true));
  return p;
}

// Extends the space path, so its checks come first. `suffix` is appended to both forms without
// encoding and therefore has to be fit for a URL already.
PelResult<RequestPath> file_path(std::string_view instance_id, std::string_view space_id,
                                 std::string_view file, std::string_view suffix) {
  auto p = space_path(instance_id, space_id);
  if (!p) return p;
  auto encoded = encode_segments(file, "file path");
  if (!encoded) return std::unexpected(encoded.error());
  p->raw += fmt::format("/files/{}{}", file, suffix);
  p->encoded += fmt::format("/files/{}{}", *encoded, suffix);
  return p;
}

PelResult<RequestPath> folder_path(std::string_view instance_id, std::string_view space_id,
                                   std::string_view folder) {
  auto p = space_path(instance_id, space_id);
  if (!p) return p;
  auto encoded = encode_segments(folder, "folder path");
  if (!encoded) return std::unexpected(encoded.error());
  p->raw += fmt::format("/folders/{}", folder);
  p->encoded += fmt::format("/folders/{}", *encoded);
  return p;
}

// endpoint_ is computed from the member config_, not from the parameter, which has been moved from
// by then. This works because config_ is declared before endpoint_ in the class; swapping the
// declarations would read an unconstructed member. The Key parameter keeps construction within
// PelClient although the constructor is public, as std::make_shared needs it to be.
PelClient::PelClient(Key, PelConfig config, std::shared_ptr<http::Client> http,
                     credential::Credentials credentials, platform::async::Runtime* runtime)
    : config_(std::move(config)),
      endpoint_(platform::text::trim_trailing_slashes(config_.endpoint)),
      http_(std::move(http)),
      credentials_(std::make_shared<const credential::Credentials>(std::move(credentials))),
      runtime_(runtime) {}

PelResult<std::shared_ptr<PelClient>> PelClient::build(PelConfig config,
                                                       credential::Credentials credentials,
                                                       platform::async::Runtime* runtime) {
  // This step has to precede the copy of config.user_agent into the HTTP settings below.
  config = config::user_agent(std::move(config));
  http::ClientConfig hc;
  hc.connect_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(config.connect_timeout);
  hc.request_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(config.request_timeout);
  hc.timeout_covers_body = true;
  hc.max_idle_per_host = config.pool_max_idle_per_host;
  hc.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.pool_idle_timeout);
  hc.tls.verify_certificates = config.verify_tls;
  hc.resolver = std::make_shared<dns::ShufflingResolver>();
  hc.user_agent = config.user_agent;
  if (!config.verify_tls) {
    platform::log::warn(kTarget, "TLS certificate verification is disabled for endpoint {}",
                        config.endpoint);
  }
  auto client = http::Client::create(std::move(hc));
  if (!client) return std::unexpected(PelSdkError::http(client.error()));
  // config is moved only now, after the HTTP settings and the warning have read from it. The
  // client must be owned by a shared_ptr for enable_shared_from_this to work.
  return std::make_shared<PelClient>(Key{}, std::move(config), std::move(*client),
                                     std::move(credentials), runtime);
}

// Swaps the whole credentials object instead of changing it in place. An attempt that has already
// loaded the old one keeps it alive and finishes with it.
void PelClient::set_credentials(credential::Credentials credentials) {
  credentials_.store(std::make_shared<const credential::Credentials>(std::move(credentials)));
}

// Runs one attempt. The order is fixed by signing: content type, length, date, host and security
// token must be in `headers` before the signature is made, and the authorization header follows
// it. `headers` is the attempt's own copy, so nothing set here reaches a later attempt.
asio::awaitable<PelResult<http::Response>> PelClient::send_attempt(
    const PelRequest& request, http::Headers headers,
    std::unique_ptr<platform::bytes::ByteStream> body) {
  std::string url = endpoint_ + request.path.encoded;
  if (request.query) {
    url += '?';
    bool first = true;
    for (const auto& [name, value] : *request.query) {
      if (!first) url += '&';
      first = false;
      url += form_encode(name);
      url += '=';
      url += form_encode(value);
    }
  }
  // Parsing serves to refuse a malformed URL and to supply the host and port for the host header;
  // the string itself is what gets signed and sent.
  auto parsed = http::parse_request_url(url);
  if (!parsed)
    co_return std::unexpected(PelSdkError::client("invalid url: " + parsed.error().message));

  // An explicit type is used even without a body. The JSON default applies only when there is a
  // body, so a plain GET carries no content type from here.
  if (request.content_type) {
    if (!http::is_valid_header_value(*request.content_type)) {
      co_return std::unexpected(
          PelSdkError::client("invalid content-type: " + *request.content_type));
    }
    file::set_header(headers, "Content-Type", *request.content_type);
  } else if (body) {
    file::set_header(headers, "Content-Type", "application/json");
  }
  if (request.content_length)
    file::set_header(headers, "Content-Length", std::to_string(*request.content_length));
  // One date string serves both the x-date header and the signature. Reading the clock twice could
  // give two values, and the signature would no longer match the header.
  const std::string date = auth::x_date_now();
  file::set_header(headers, "x-date", date);
  const std::string host = host_header(*parsed, has_explicit_port(*parsed));
  if (!http::is_valid_header_value(host))
    co_return std::unexpected(PelSdkError::client("invalid host: " + host));
  file::set_header(headers, "host", host);

  if (config_.enable_auth) {
    // Loaded once and held to the end of the block. `keys` and `oauth` point into this object, and
    // the shared pointer keeps it alive across the co_await below even if set_credentials replaces
    // it meanwhile.
    const std::shared_ptr<const credential::Credentials> credentials = credentials_.load();
    if (const auto* keys = std::get_if<credential::StaticCredentials>(credentials.get())) {
      // The token header goes in before the list is copied, so the signature covers it.
      if (keys->security_token) {
        auto token = client::security_token_header_value(*keys->security_token);
        if (!token) co_return std::unexpected(token.error());
        file::set_header(headers, "x-security-token", std::move(*token));
      }
      auth::HeaderList listed;
      for (const auto& [name, value] : headers) {
        // A value that is not printable is listed for signing under its name with an empty value;
        // the header that is sent keeps its real value.
        listed.emplace_back(name, client::is_printable(value) ? value : std::string());
      }
      // The payload hash is that of a fixed text, not of the body. Signing therefore needs no body
      // bytes, which matters for a stream that can be read only once.
      const std::string signature = auth::sign_request(
          request.method, url, request.path.raw, date, listed, auth::sha256_hex("UNSIGNED-PAYLOAD"),
          keys->access_key, keys->secret_key, config_.region, "kiv");
      auto value = client::authorization_header_value(signature);
      if (!value) co_return std::unexpected(value.error());
      file::set_header(headers, "authorization", std::move(*value));
    } else if (const auto* oauth = std::get_if<credential::OAuthCredentials>(credentials.get())) {
      if (auto started = oauth->provider->ensure_refresh_worker(http_, endpoint_); !started) {
        co_return std::unexpected(started.error());
      }
      // An empty token means there is nothing to put in the header yet, so this attempt waits for
      // a refresh of its own. A token that is present is used without waiting.
      if (oauth->provider->snapshot().access_token.empty()) {
        auto refreshed = co_await oauth->provider->refresh(http_, endpoint_);
        if (!refreshed) co_return std::unexpected(refreshed.error());
      }
      if (auto applied = oauth->provider->apply_auth_header(headers); !applied) {
        co_return std::unexpected(applied.error());
      }
    }
  }
  // The URL carries no secret: signatures and tokens travel in headers.
  platform::log::debug(kTarget, "executing PEL request method={} url={}", request.method, url);
  http::Request out;
  out.method = request.method;
  out.url = std::move(url);
  out.headers = std::move(headers);
  out.body = std::move(body);
  auto response = co_await http_->execute(std::move(out));
  // Only a failure to get an answer is an error here. A 404 or a 503 goes back as a response, for
  // the callers to judge by its status.
  if (!response) co_return std::unexpected(PelSdkError::http(response.error()));
  co_return std::move(*response);
}

namespace {

// The cell a body's digest goes into: none when the caller handed the CRC-64.
CrcCell digest_sink(const PelRequest& request) {
  return request.crc64_handed ? nullptr : request.crc64_sink;
}

}  // namespace

asio::awaitable<BodyResult> PelClient::prepare_body(const PelRequest& request) {
  co_return co_await attempt_body(request.body, request.content_length, digest_sink(request),
                                  request.rate_limiter, config_.async_file_io, runtime_);
}

asio::awaitable<std::optional<std::uint64_t>> PelClient::content_length_of(const UploadBody& body) {
  // Only a local file with a runtime at hand takes the detour below; other bodies, and files on a
  // client without a runtime, are measured inline.
  if (!std::holds_alternative<UploadBody::File>(body.value) || !runtime_)
    co_return body_content_length(body);
  // A local file's metadata is read on the blocking pool, never on a worker.
  auto job = [copy = body] { return body_content_length(copy); };
  // The job owns a copy of the body, so it does not depend on the caller's reference while it
  // runs. A job that cannot be joined yields nullopt, not an error.
  auto joined = co_await runtime_->blocking(std::move(job));
  if (!joined) co_return std::nullopt;
  co_return *joined;
}

asio::awaitable<PelResult<http::Response>> PelClient::execute(PelRequest request) {
  if (request.body.is_stream()) {
    // A stream can be read once, so it gets exactly one attempt.
    const auto start = platform::time::monotonic_now();
    auto body = co_await prepare_body(request);
    if (!body)
      co_return std::unexpected(PelSdkError::client("failed to prepare body: " + body.error()));
    auto result = co_await send_attempt(request, request.headers, std::move(*body));
    if (result) {
      platform::log::info(kTarget,
                          "request completed method={} path={} status={} request_id={} cost_ms={}",
                          request.method, request.path.raw, result->status,
                          request_id_or_dash(result->headers), elapsed_ms(start));
    } else {
      platform::log::warn(kTarget, "request failed method={} path={} error={} cost_ms={}",
                          request.method, request.path.raw, client::error_detail(result.error()),
                          elapsed_ms(start));
    }
    co_return result;
  }
  const std::uint32_t max = config_.max_retries;
  // max counts retries, not attempts: with max_retries 2 the attempts are 0, 1 and 2, and with 0
  // there is just one. The loop needs no end condition because each `continue` below requires
  // attempt < max, so the last attempt has to return.
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt >= 1) {
      // The back-off index starts at 0 for the first retry, hence attempt - 1.
      const auto delay =
          client::retry_delay(config_.retry_base_delay, config_.retry_max_delay, attempt - 1);
      platform::log::warn(kTarget, "retrying PEL request attempt={} delay_ms={} path={}", attempt,
                          std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(),
                          request.path.raw);
      co_await platform::async::sleep(delay);
      // Looked at after the wait, so a request cancelled during the back-off does not start
      // another attempt.
      const auto cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) {
        co_return std::unexpected(PelSdkError::client("request cancelled"));
      }
    }
    auto body = co_await prepare_body(request);
    if (!body) {
      PelSdkError error = PelSdkError::client("failed to prepare body: " + body.error());
      // There is no is_retryable test here, unlike for a failed send. A failed preparation uses up
      // an attempt and leads to the same back-off.
      if (attempt < max) {
        platform::log::warn(
            kTarget, "body preparation failed, will retry method={} attempt={} error={} path={}",
            request.method, attempt, error.to_string(), request.path.raw);
        continue;
      }
      platform::log::warn(kTarget, "body preparation failed method={} path={} error={} attempt={}",
                          request.method, request.path.raw, error.to_string(), attempt);
      co_return std::unexpected(std::move(error));
    }
    // Copied for each attempt because send_attempt adds to its headers. The request's own list
    // stays as the caller gave it, so no date or signature of a failed attempt is carried into the
    // next one.
    http::Headers headers = request.headers;
    // The second retry out of three sends "attempt=2; max=3". It is set before send_attempt so
    // that a signature covers it too.
    if (attempt >= 1)
      file::set_header(headers, "x-sdk-retry-count",
                       fmt::format("attempt={}; max={}", attempt, max));
    // Taken after the body is ready, so cost_ms leaves out preparation, back-off and earlier
    // attempts. The stream branch above starts its clock before preparation.
    const auto start = platform::time::monotonic_now();
    auto result = co_await send_attempt(request, std::move(headers), std::move(*body));
    if (result) {
      platform::log::info(
          kTarget,
          "request completed method={} path={} status={} request_id={} attempt={} cost_ms={}",
          request.method, request.path.raw, result->status, request_id_or_dash(result->headers),
          attempt, elapsed_ms(start));
      co_return result;
    }
    const std::string detail = client::error_detail(result.error());
    if (attempt < max && result.error().is_retryable()) {
      platform::log::warn(
          kTarget, "request failed, will retry method={} attempt={} error={} path={} cost_ms={}",
          request.method, attempt, detail, request.path.raw, elapsed_ms(start));
      continue;
    }
    platform::log::warn(kTarget, "request failed method={} path={} error={} attempt={} cost_ms={}",
                        request.method, request.path.raw, detail, attempt, elapsed_ms(start));
    co_return result;
  }
}

asio::awaitable<PelResult<std::string>> PelClient::read_body_limited(http::Response& response,
                                                                     std::size_t limit) {
  // A declared length over the limit is refused before anything is read. The loop below still
  // counts, since the length may be absent or differ from what arrives.
  if (response.content_length && *response.content_length > limit) {
    co_return std::unexpected(PelSdkError::invalid_response(
        fmt::format("response body too large: {} bytes, max allowed: {} bytes",
                    *response.content_length, limit)));
  }
  std::string body;
  // A response without a body gives an empty string. Within the loop a failed chunk is a read
  // error, while an empty optional marks the normal end.
  while (response.body) {
    auto chunk = co_await response.body->next();
    if (!chunk)
      co_return std::unexpected(
          PelSdkError(PelSdkError::Http{HttpFailure::body_read(chunk.error())}));
    if (!*chunk) break;
    // body.size() never exceeds limit, so the subtraction cannot wrap, as adding the two sizes
    // might. With a limit of 10 and 8 bytes held, a chunk of 2 fits exactly and one of 3 is
    // refused before it is appended.
    if ((*chunk)->size() > limit - body.size()) {
      co_return std::unexpected(PelSdkError::invalid_response(
          fmt::format("response body exceeds max allowed size: {} bytes", limit)));
    }
    body.append((*chunk)->view());
  }
  co_return body;
}

asio::awaitable<PelResult<http::Response>> PelClient::execute_checked(
    std::string method, RequestPath path, std::optional<QueryPairs> query, http::Headers headers) {
  PelRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  request.headers = std::move(headers);
  auto response = co_await execute(std::move(request));
  if (!response) co_return response;
  // Informational, success and redirect answers (a 304 among them) pass unread.
  if (response->status < 400) co_return response;
  const auto status = static_cast<std::uint16_t>(response->status);
  const http::Headers answer_headers = response->headers;
  auto body = co_await read_body_limited(*response);
  // If the error body cannot be read or is too large, that failure is returned and the status is
  // not reported.
  if (!body) co_return std::unexpected(body.error());
  // The dereference relies on error_for_status yielding an error for each status of 400 or more,
  // the only ones that get this far.
  co_return std::unexpected(*client::error_for_status(status, answer_headers, *body));
}

asio::awaitable<PelResult<JsonAnswer>> PelClient::read_json_answer(PelRequest request,
                                                                   bool log_body) {
  // Copied because the request is moved into execute, while the debug event below still needs the
  // path.
  const std::string path = request.path.raw;
  auto response = co_await execute(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  JsonAnswer answer;
  answer.status = static_cast<std::uint16_t>(response->status);
  answer.headers = response->headers;
  auto body = co_await read_body_limited(*response);
  if (!body) co_return std::unexpected(body.error());
  // The status is judged before the body is tested for emptiness, so an error answer with no body
  // is reported by its status and not as "empty response body".
  if (auto error = client::error_for_status(answer.status, answer.headers, *body)) {
    co_return std::unexpected(std::move(*error));
  }
  if (body->empty())
    co_return std::unexpected(PelSdkError::invalid_response("empty response body"));
  // Asking for the level first avoids building the excerpt when debug events are off.
  if (log_body && platform::log::enabled(platform::log::Level::Debug, kTarget)) {
    platform::log::debug(kTarget, "response body path={} body_len={} body={}", path, body->size(),
                         client::body_snippet(*body));
  }
  answer.body = std::move(*body);
  co_return answer;
}

}  // namespace orv_pel_sdk
