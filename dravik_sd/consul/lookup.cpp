/*
 * Asks the local agent for a service's instances over HTTP and keeps the last good answer for
 * conditional requests. Options taken from the environment become a request URL, and a
 * ConsulClient sends it, retries failures and turns the body into endpoints. A held answer is
 * served until its expiry; after that its hash goes along with the request, and a 304 renews it
 * without a new body. The agent address and the default HTTP client are process-wide: an override
 * wins, otherwise a value built once on first use.
 */
#include "dravik_sd/consul/lookup.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dravik_sd/consul/data.h"
#include "platform/async/time.h"
#include "platform/http/body.h"
#include "platform/http/resolver.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"
#include "platform/time/saturating.h"

namespace dravik_sd::consul {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace http = platform::http;

constexpr std::string_view kTarget = "dravik_sd::consul";
constexpr std::uint16_t kDefaultPort = 2280;
constexpr std::uint64_t kDefaultTimeoutMs = 500;
constexpr std::uint64_t kDefaultMaxRetries = 3;
constexpr std::size_t kBodyLimit = 50 * 1024 * 1024;

// A variable set to the empty string counts as unset.
bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

// Optional "+", then digits only, within the type's range.
template <class T>
std::optional<T> parse_plus_decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars doesn't accept a leading plus, so it is taken off first: "+80" reads as 80.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Without the end check "80x" would pass as 80. A value too large for the type, such as "70000"
  // for a 16-bit port, is refused through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Re-encodes the body code point by code point, so that what goes into the log and the error
// message is text.
std::string to_text_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto cp = platform::text::decode_utf8_at(bytes, pos);
    platform::text::append_utf8(out, cp.value);
    pos += cp.length;
  }
  return out;
}

// What one attempt produced. With send_error set there was no usable reply and the other fields
// keep their defaults; body and body_error are never both set, and both are empty after a 304.
struct AttemptOutcome {
  std::optional<http::Error> send_error;
  unsigned status = 0;
  http::Headers headers;
  std::optional<std::string> body;
  std::optional<http::Error> body_error;
};

// One exchange: the head, then (except for a 304) the whole body.
boost::asio::awaitable<AttemptOutcome> exchange(std::shared_ptr<http::Client> client,
                                                http::Request request) {
  AttemptOutcome out;
  auto response = co_await client->execute(std::move(request));
  if (!response) {
    out.send_error = std::move(response.error());
    co_return out;
  }
  out.status = response->status;
  out.headers = std::move(response->headers);
  if (out.status == 304 || !response->body) co_return out;
  auto body = co_await http::read_to_end(*response->body, kBodyLimit);
  if (body) {
    out.body = std::move(*body);
  } else {
    out.body_error = http::Error{http::ErrorKind::Body, std::move(body.error())};
  }
  co_return out;
}

// Races the exchange against a timer; the first to finish cancels the other, and index 0 means the
// exchange won. The limit covers head and body together, so a body that trickles in can't outlast
// it. A timeout is reported as a send error, which makes it retryable.
boost::asio::awaitable<AttemptOutcome> timed_exchange(std::shared_ptr<http::Client> client,
                                                      http::Request request,
                                                      std::chrono::milliseconds limit) {
  auto raced =
      co_await (exchange(std::move(client), std::move(request)) || platform::async::sleep(limit));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  AttemptOutcome timed_out;
  timed_out.send_error = http::Error{
      http::ErrorKind::Timeout, fmt::format("the lookup timed out after {} ms", limit.count())};
  co_return timed_out;
}

// One mutex guards both overrides below. Their accessors return references, so callers must hold
// it for as long as they use them.
std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& agent_override() {
  static std::optional<std::string> value;
  return value;
}
std::shared_ptr<LookupHttpClient>& client_override() {
  static std::shared_ptr<LookupHttpClient> value;
  return value;
}

}  // namespace

std::optional<std::string> read_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view doesn't promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  // A value that is not valid UTF-8 is treated as if the variable were unset.
  if (value == nullptr || !platform::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string_view address_family_text(AddressFamily family) {
  switch (family) {
    case AddressFamily::DualStack:
      return "dual-stack";
    case AddressFamily::V6:
      return "v6";
    case AddressFamily::V4:
      return "v4";
  }
  return "v4";
}

std::string SdError::display() const {
  struct Visitor {
    std::string operator()(const InvalidParam& e) const {
      return fmt::format("Invalid param: {}, source: {}", e.param,
                         e.source ? fmt::format("Some({})", *e.source) : std::string("None"));
    }
    std::string operator()(const Http& e) const {
      return fmt::format("HttpClient error: {}", e.error.to_string());
    }
    // Only the message is shown; the source of a Message error is left out of the text.
    std::string operator()(const Message& e) const { return fmt::format("Message: {}", e.message); }
    std::string operator()(const NoEndpoint&) const { return "No endpoint"; }
  };
  return std::visit(Visitor{}, value_);
}

std::string agent_address_from_env(const EnvReader& env) {
  std::string host = "127.0.0.1";
  // The first name in this order with a non-empty value wins; an empty one is passed over.
  for (const char* name : {"CONSUL_HTTP_HOST", "MY_HOST_IP", "QXE_HOST_IP", "MY_HOST_IPV6"}) {
    if (auto value = env(name); is_set(value)) {
      host = std::move(*value);
      break;
    }
  }
  // An unset, malformed or out-of-range port falls back to 2280 without an error.
  const auto port =
      parse_plus_decimal<std::uint16_t>(env("CONSUL_HTTP_PORT")).value_or(kDefaultPort);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  // A host name cannot be dialled as the agent: the loopback agent is asked.
  if (ec) address = boost::asio::ip::make_address_v4("127.0.0.1");
  return http::endpoint_text(boost::asio::ip::tcp::endpoint(address, port));
}

std::string agent_address() {
  {
    std::lock_guard lock(override_mutex());
    if (agent_override()) return *agent_override();
  }
  // The environment is read once, on the first call that finds no override; later changes to the
  // variables have no effect.
  static const std::string address = agent_address_from_env(read_env);
  return address;
}

// Passing nullopt brings back the address taken from the environment.
void set_agent_address_override(std::optional<std::string> address) {
  std::lock_guard lock(override_mutex());
  agent_override() = std::move(address);
}

std::shared_ptr<LookupHttpClient> build_http_client(bool /*no_proxy*/, const EnvReader& env) {
  // An unset or malformed value gives 500 ms. The count is an unsigned 64-bit number, which can
  // exceed what signed milliseconds hold, so it is converted with saturation below.
  const auto timeout_ms =
      parse_plus_decimal<std::uint64_t>(env("CONSUL_HTTP_TIMEOUT")).value_or(kDefaultTimeoutMs);
  http::ClientConfig config;
  config.max_idle_per_host = 16;
  auto client = http::Client::create(std::move(config));
  // Plain HTTP without TLS settings cannot fail to build.
  return std::make_shared<LookupHttpClient>(
      LookupHttpClient{client ? *client : nullptr,
                       platform::time::saturating_cast<std::chrono::milliseconds>(
                           std::chrono::duration<std::uint64_t, std::milli>(timeout_ms))});
}

std::shared_ptr<LookupHttpClient> default_client() {
  {
    std::lock_guard lock(override_mutex());
    if (client_override()) return client_override();
  }
  // Built once for the process, so its timeout is the one found in the environment on first use.
  static const std::shared_ptr<LookupHttpClient> client = build_http_client(false, read_env);
  return client;
}

void set_default_client_override(std::shared_ptr<LookupHttpClient> client) {
  std::lock_guard lock(override_mutex());
  client_override() = std::move(client);
}

// Encodes the pairs as a form query: letters, digits and "*-._" stay, a space becomes "+", and any
// other byte becomes "%" with two uppercase hex digits. "a/b c" gives "a%2Fb+c".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto encode = [](std::string& out, std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
      // char may be signed; without the cast a byte such as 0xC3 would be negative and index
      // outside kHex.
      const auto b = static_cast<unsigned char>(ch);
      if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' ||
          b == '-' || b == '.' || b == '_') {
        out.push_back(ch);
      } else if (b == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its "=", so a non-empty output means that a pair came before.
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

// Picks the address family from the host's own addresses: both set ask for dual-stack with v6 as
// the unique family, one set asks for that family, and with neither the family is left open. The
// shared default client is filled in, so callers with their own replace it afterwards.
LookupOptions LookupOptions::create(std::string name, const EnvReader& env) {
  LookupOptions options;
  options.name = std::move(name);
  const bool v4 = is_set(env("DRAVIK_HOST_IP"));
  const bool v6 = is_set(env("DRAVIK_HOST_IPV6"));
  if (v4 && v6) {
    options.addr_family = AddressFamily::DualStack;
    options.unique = AddressFamily::V6;
  } else if (v4) {
    options.addr_family = AddressFamily::V4;
  } else if (v6) {
    options.addr_family = AddressFamily::V6;
  }
  options.client = default_client();
  return options;
}

LookupOptions& LookupOptions::with_client(std::shared_ptr<LookupHttpClient> c) {
  client = std::move(c);
  return *this;
}

std::string lookup_request_url(const LookupOptions& options, std::string_view agent) {
  std::vector<std::pair<std::string, std::string>> query;
  std::string name = options.name;
  // A name that already contains ".service." is sent as it is and the suffix is ignored. Otherwise
  // "svc" with suffix "idc" becomes "svc.service.idc".
  if (name.find(".service.") == std::string::npos && options.service_suffix) {
    name = fmt::format("{}.service.{}", options.name, *options.service_suffix);
  }
  query.emplace_back("name", std::move(name));
  if (options.addr_family) {
    query.emplace_back("addr-family", address_family_text(*options.addr_family));
  }
  // A caller may narrow the family after create() has set unique, so unique is sent only while the
  // family is still dual-stack.
  if (options.unique && options.addr_family == AddressFamily::DualStack) {
    query.emplace_back("unique", address_family_text(*options.unique));
  }
  if (options.cluster) query.emplace_back("cluster", *options.cluster);
  if (options.limit) query.emplace_back("limit", std::to_string(*options.limit));
  return fmt::format("http://{}/v1/lookup/name?{}", agent, form_urlencode(query));
}

ConsulClient lookup_url(LookupOptions options, NowFn now) {
  // The client may be moved out of options before the URL is built, as argument order is
  // unspecified; lookup_request_url must therefore not read it.
  return ConsulClient(lookup_request_url(options, agent_address()), std::move(options.client),
                      options.timeout, options.cache_ttl, std::move(now));
}

// The URL is fixed for the client's lifetime, so a later change of agent address reaches only
// clients made after it. An empty `now` falls back to the monotonic clock.
ConsulClient::ConsulClient(std::string url, std::shared_ptr<LookupHttpClient> client,
                           std::optional<std::chrono::milliseconds> timeout,
                           std::optional<std::chrono::milliseconds> cache_ttl, NowFn now)
    : url_(std::move(url)),
      client_(std::move(client)),
      timeout_(timeout),
      cache_ttl_(cache_ttl),
      now_(now ? std::move(now) : NowFn([] { return MonotonicClock::now(); })) {}

// Counts the lifetime from now, both for a new answer and for one confirmed by a 304. Without a
// TTL the expiry is the current instant, so the answer turns stale as soon as the clock moves on.
// The addition saturates, so a huge TTL can't wrap into the past.
void ConsulClient::refresh_expiry() {
  if (last_)
    last_->expiry =
        platform::time::saturating_add(now_(), cache_ttl_.value_or(std::chrono::milliseconds(0)));
}

// The bound is inclusive: an answer is still fresh at the exact moment of its expiry.
bool ConsulClient::holds_fresh_answer() const { return last_ && now_() <= last_->expiry; }

// Turns the whole body into endpoints or fails as a whole: one host that is not an IP address
// rejects the entire answer. An empty list is a success with no endpoints.
SdResult<std::vector<std::shared_ptr<const Endpoint>>> endpoints_from_body(std::string_view body) {
  auto list = Data::from_json_list(body);
  if (!list) {
    return std::unexpected(SdError(SdError::Http{
        http::Error{http::ErrorKind::Body,
                    fmt::format("error decoding response body: {}", list.error().to_string())}}));
  }
  std::vector<std::shared_ptr<const Endpoint>> endpoints;
  endpoints.reserve(list->size());
  for (auto& data : *list) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(data.host, ec);
    if (ec) {
      return std::unexpected(
          SdError(SdError::Message{"failed to parse as IpAddr", "invalid IP address syntax"}));
    }
    if (address.is_v6()) {
      auto v6 = address.to_v6();
      // Drops a scope given in the host text, so "fe80::1%2" is kept as fe80::1.
      v6.scope_id(0);
      address = v6;
    }
    Endpoint endpoint;
    endpoint.addr = boost::asio::ip::tcp::endpoint(address, data.port);
    if (auto it = data.tags.find("weight"); it != data.tags.end()) {
      // A weight that is not a plain decimal number counts as 10. Without the tag the endpoint
      // keeps its default weight.
      endpoint.weight = parse_plus_decimal<std::uint32_t>(it->second).value_or(10);
    }
    // Moved only after the weight is read, because `it` points into this map.
    endpoint.tags = std::move(data.tags);
    endpoints.push_back(std::make_shared<const Endpoint>(std::move(endpoint)));
  }
  return endpoints;
}

// Changes last_ without a lock of its own, so calls on one client must not overlap; CachedClient
// refreshes under the entry's write lock. An error leaves the held answer and its expiry as they
// were, which lets a caller go on using held().
boost::asio::awaitable<SdResult<std::shared_ptr<const LookupResult>>> ConsulClient::lookup(
    EnvReader env) {
  if (holds_fresh_answer()) co_return last_->result;
  const std::uint64_t max_retries =
      parse_plus_decimal<std::uint64_t>(env("CONSUL_HTTP_MAX_RETRIES"))
          .value_or(kDefaultMaxRetries);
  // The limit applies to each attempt, not to the whole lookup: with 500 ms and the default
  // retries, four timeouts take about 2 s.
  const std::chrono::milliseconds limit = timeout_.value_or(client_->timeout);
  std::uint64_t attempt = 0;
  while (true) {
    ++attempt;
    // The first attempt is not a retry: with 3 retries, attempts 1 to 3 may be repeated and the
    // fourth is the last. A setting of 0 sends one request. There is no pause between attempts.
    const bool may_retry = attempt <= max_retries;
    http::Request request{.method = "GET", .url = url_};
    // Lets the agent reply 304 when nothing has changed. The header is sent for any held answer,
    // even one whose hash is empty.
    if (last_) request.headers.emplace_back("X-Consul-Result-Hash", last_->result->result_hash);
    AttemptOutcome out = co_await timed_exchange(client_->http, std::move(request), limit);
    if (out.send_error) {
      platform::log::error(kTarget,
                           "Consul lookup request failed attempt={} will_retry={} error={} "
                           "is_timeout={} is_connect={}",
                           attempt, may_retry, out.send_error->to_string(),
                           out.send_error->kind == http::ErrorKind::Timeout,
                           out.send_error->kind == http::ErrorKind::Connect ||
                               out.send_error->kind == http::ErrorKind::Resolve);
      if (may_retry) continue;
      co_return std::unexpected(SdError(SdError::Http{std::move(*out.send_error)}));
    }
    if (out.status == 304) {
      // Only a held answer's hash can be confirmed as unchanged.
      if (!last_) {
        co_return std::unexpected(
            SdError(SdError::Message{"consul answered 304 without a held answer", std::nullopt}));
      }
      // Only the expiry moves; callers get the same result object as before.
      refresh_expiry();
      co_return last_->result;
    }
    if (out.status >= 200 && out.status <= 299) {
      // After a 2xx status a broken or undecodable body ends the lookup at once; only send errors
      // and other statuses are retried.
      if (out.body_error)
        co_return std::unexpected(SdError(SdError::Http{std::move(*out.body_error)}));
      auto endpoints = endpoints_from_body(out.body.value_or(std::string()));
      if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
      std::string hash;
      if (auto value = http::find_header(out.headers, "X-Consul-Result-Hash")) {
        // A value the next request could not carry is kept as no hash.
        if (http::is_valid_header_value(*value)) hash = std::string(*value);
      }
      auto result = std::make_shared<const LookupResult>(
          LookupResult{std::move(*endpoints), std::move(hash)});
      // The empty expiry is a placeholder that refresh_expiry() fills next, so the lifetime starts
      // when the answer has been read, not when it was asked for.
      last_ = Held{result, {}};
      refresh_expiry();
      co_return result;
    }
    // A 403 is final at once. Other statuses that get here are retried alike, a 404 as much as a
    // 503.
    const bool retry = may_retry && out.status != 403;
    if (out.body_error) {
      platform::log::error(kTarget,
                           "Failed to read Consul lookup error response attempt={} will_retry={} "
                           "url={} status={} error={}",
                           attempt, retry, url_, out.status, out.body_error->to_string());
      if (retry) continue;
      co_return std::unexpected(SdError(SdError::Http{std::move(*out.body_error)}));
    }
    const std::string body = to_text_lossy(out.body.value_or(std::string()));
    platform::log::error(kTarget,
                         "Consul lookup returned an error response attempt={} will_retry={} url={} "
                         "status={} body={}",
                         attempt, retry, url_, out.status, body);
    if (retry) continue;
    co_return std::unexpected(SdError(
        SdError::Message{fmt::format("consul returned {}: {}", out.status, body), std::nullopt}));
  }
}

}  // namespace dravik_sd::consul
