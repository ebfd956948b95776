// The consul-style lookup of a named service on the local discovery agent:
// "/v1/lookup/name" with conditional requests (the result hash), immediate
// retries, and the held answer of one fixed lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/client.h"
#include "platform/http/error.h"

namespace dravik_sd::consul {

using MonotonicClock = std::chrono::steady_clock;
// The monotonic time source of expiries; tests substitute their own.
using NowFn = std::function<MonotonicClock::time_point()>;
// One environment variable: none when unset or not UTF-8.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> read_env(std::string_view name);

enum class AddressFamily { DualStack, V6, V4 };
std::string_view address_family_text(AddressFamily family);

struct Endpoint {
  boost::asio::ip::tcp::endpoint addr;
  std::map<std::string, std::string> tags;
  std::uint32_t weight = 10;
};

struct LookupResult {
  std::vector<std::shared_ptr<const Endpoint>> endpoints;
  std::string result_hash;
};

class SdError {
 public:
  struct InvalidParam {
    std::string param;
    std::optional<std::string> source;
  };
  struct Http {
    platform::http::Error error;
  };
  struct Message {
    std::string message;
    std::optional<std::string> source;
  };
  struct NoEndpoint {};
  using Value = std::variant<InvalidParam, Http, Message, NoEndpoint>;

  SdError(Value value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  const Value& value() const { return value_; }
  std::string display() const;

 private:
  Value value_;
};

template <class T>
using SdResult = std::expected<T, SdError>;

// "host:port" of the agent from the environment ([v6]:port for IPv6).
std::string agent_address_from_env(const EnvReader& env);
// Computed once per process; a test override wins while it is set.
std::string agent_address();
void set_agent_address_override(std::optional<std::string> address);

// The HTTP client of lookups with its total time-out per request, which a
// lookup's own time-out replaces.
struct LookupHttpClient {
  std::shared_ptr<platform::http::Client> http;
  std::chrono::milliseconds timeout{500};
};

// The total time-out comes from "CONSUL_HTTP_TIMEOUT" (milliseconds, 500).
// Lookup clients never take a proxy from the environment, so `no_proxy` holds
// either way.
std::shared_ptr<LookupHttpClient> build_http_client(bool no_proxy, const EnvReader& env = read_env);
// Built once per process with no_proxy false; a test override wins.
std::shared_ptr<LookupHttpClient> default_client();
void set_default_client_override(std::shared_ptr<LookupHttpClient> client);

// "a=b&c=d" in application/x-www-form-urlencoded.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

struct LookupOptions {
  std::string name;
  std::optional<std::string> service_suffix;
  std::optional<std::string> cluster;
  std::optional<AddressFamily> addr_family;
  std::optional<AddressFamily> unique;
  std::optional<std::uint64_t> limit;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> cache_ttl = std::chrono::seconds(15);
  std::shared_ptr<LookupHttpClient> client;

  // Address-family defaults from "DRAVIK_HOST_IP" and "DRAVIK_HOST_IPV6".
  static LookupOptions create(std::string name, const EnvReader& env = read_env);
  LookupOptions& with_client(std::shared_ptr<LookupHttpClient> c);
};

class ConsulClient {
 public:
  ConsulClient(std::string url, std::shared_ptr<LookupHttpClient> client,
               std::optional<std::chrono::milliseconds> timeout,
               std::optional<std::chrono::milliseconds> cache_ttl, NowFn now);

  const std::string& url() const { return url_; }

  // The held answer while fresh, else one conditional request with retries.
  // One lookup at a time per client.
  boost::asio::awaitable<SdResult<std::shared_ptr<const LookupResult>>> lookup(
      EnvReader env = read_env);

  void refresh_expiry();
  bool holds_fresh_answer() const;
  std::shared_ptr<const LookupResult> held() const { return last_ ? last_->result : nullptr; }

 private:
  struct Held {
    std::shared_ptr<const LookupResult> result;
    MonotonicClock::time_point expiry;
  };
  std::string url_;
  std::shared_ptr<LookupHttpClient> client_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::chrono::milliseconds> cache_ttl_;
  NowFn now_;
  std::optional<Held> last_;
};

// The request URL of the options, against `agent` (host:port).
std::string lookup_request_url(const LookupOptions& options, std::string_view agent);
ConsulClient lookup_url(LookupOptions options, NowFn now = {});

// The endpoints of an answer body; the first unreadable host fails them all.
SdResult<std::vector<std::shared_ptr<const Endpoint>>> endpoints_from_body(std::string_view body);

}  // namespace dravik_sd::consul
