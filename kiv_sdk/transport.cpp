/*
 * Sends single HTTP requests either to a fixed endpoint or to an address picked per request.
 * Creation decides which: a configured endpoint leaves the address manager null, and an empty one
 * builds a manager from a static list or from service discovery. Sending then takes the host from
 * whichever is present, builds the URL, runs the request once and reports the outcome to the
 * manager. The helpers turn text into socket addresses and buckets and keys into URLs.
 */
#include "kiv_sdk/transport.h"

#include <charconv>

#include <fmt/format.h>

#include "kiv_sdk/constant.h"
#include "kiv_sdk/dns.h"
#include "kiv_sdk/internal.h"
#include "platform/http/resolver.h"
#include "platform/log/log.h"
#include "platform/text/trim.h"

namespace kiv_sdk::transport {
namespace {

namespace http = platform::http;
constexpr std::string_view kTarget = "kiv_sdk::transport";

KivResult<std::shared_ptr<http::Client>> build_http_client(const config::ClientConfig& config) {
  http::ClientConfig out;
  out.user_agent = config.user_agent_text;
  out.request_timeout = config::as_millis(config.request_timeout_ms);
  // The request time-out therefore also limits the time spent on the body, so a long transfer has
  // to fit within it.
  out.timeout_covers_body = true;
  out.connect_timeout = config::as_millis(config.connect_timeout_ms);
  out.idle_timeout = config::as_millis(config.idle_connection_time_ms);
  out.max_idle_per_host = static_cast<std::size_t>(config.max_connections);
  out.resolver = std::make_shared<dns::SystemResolver>();
  // No proxy is configured for this client, so `no_proxy` holds either way:
  // the HTTP client never takes one from the environment.
  out.tls.verify_certificates = config.enable_verify_ssl;
  if (!config.enable_verify_ssl) {
    platform::log::warn(kTarget, "certificate verification is off for the internal client");
  }
  auto client = http::Client::create(std::move(out));
  if (!client) {
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("Failed to create HTTP client: {}", client.error().to_string())));
  }
  return std::move(*client);
}

// Lists names only, which keeps header values out of the debug log.
std::string header_names(const StringMap& headers) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\"", name);
  }
  return out + "]";
}

std::string addresses_text(const std::vector<address::SocketAddress>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += http::endpoint_text(list[i]);
  }
  return out + "]";
}

}  // namespace

std::string build_url(std::string_view scheme, std::string_view host, std::string_view bucket,
                      std::string_view key) {
  const std::string encoded = internal::uri_encode(key, "/");
  const bool virtual_host =
      std::ranges::any_of(constant::VIRTUAL_HOST_DOMAINS,
                          [&](std::string_view domain) { return host.ends_with(domain); });
  if (virtual_host) {
    if (key.empty()) return fmt::format("{}://{}.{}", scheme, bucket, host);
    return fmt::format("{}://{}.{}/{}", scheme, bucket, host, encoded);
  }
  if (key.empty()) return fmt::format("{}://{}/{}", scheme, host, bucket);
  return fmt::format("{}://{}/{}/{}", scheme, host, bucket, encoded);
}

std::optional<address::SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" the closing bracket is at 4, so the host is the 3 characters from 1 and the
    // port starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the last group.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::uint16_t port_number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  // Checking the end rejects "80x", and the 16-bit target makes 65536 a range error.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  if (error || (text.starts_with('[') != address.is_v6())) return std::nullopt;
  return address::SocketAddress(address, port_number);
}

// Splits at semicolons and silently skips the parts that do not parse, so the result may be empty.
std::vector<address::SocketAddress> parse_static_addresses(std::string_view text) {
  std::vector<address::SocketAddress> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // The last part has no semicolon, so npos is clamped to the text size; start then moves past
    // the size and the loop ends.
    const auto end = std::min(text.find(';', start), text.size());
    if (auto a = parse_socket_address(text.substr(start, end - start))) out.push_back(*a);
    start = end + 1;
  }
  return out;
}

// The endpoint is read through config_ because the parameter has already been moved from. This
// needs config_ to be declared before endpoint_ in the class.
Transport::Transport(std::shared_ptr<platform::http::Client> http,
                     std::shared_ptr<const config::ClientConfig> config,
                     std::shared_ptr<address::AddressManager> manager)
    : http_(std::move(http)),
      config_(std::move(config)),
      manager_(std::move(manager)),
      endpoint_(platform::text::trim_trailing_slashes(config_->endpoint)) {}

boost::asio::awaitable<KivResult<std::shared_ptr<Transport>>> Transport::create(
    std::shared_ptr<const config::ClientConfig> config, std::string bucket, config::EnvReader env) {
  // Matters only when the endpoint is empty; there it is true unless force_service_identifier is
  // set and use_qel is not.
  const bool use_qel =
      config->use_qel || (!config->force_service_identifier && config->endpoint.empty());
  std::shared_ptr<address::AddressManager> manager;
  if (!config->endpoint.empty()) {
    platform::log::debug(kTarget, "Using fixed endpoint: {}", config->endpoint);
  } else {
    platform::log::debug(
        kTarget,
        "No endpoint configured, creating address manager for service discovery (use_qel={})",
        use_qel);
    auto discovery = dravik_sd::cached_client::CachedClient::from_env(config->discovery_no_proxy);
    std::vector<address::SocketAddress> static_list;
    if (auto value = env("TEST_KIVAPI_ADDR")) static_list = parse_static_addresses(*value);
    // Starts as the static list and is replaced by a discovered source when that list is empty.
    KivResult<address::AddressSource> source = address::StaticSource{static_list};
    if (!static_list.empty()) {
      platform::log::debug(kTarget, "Using static addresses from TEST_KIVAPI_ADDR: {}",
                           addresses_text(static_list));
    } else {
      source = address::make_address_source(use_qel, *config, bucket, discovery);
    }
    // A placeholder error, overwritten by both branches below.
    KivResult<std::shared_ptr<address::AddressManager>> created =
        std::unexpected(KivError::client_error("No addresses available"));
    if (source) {
      created = co_await address::AddressManager::create(std::move(*source),
                                                         config->rendezvous_selection, discovery);
    } else {
      created = std::unexpected(std::move(source.error()));
    }
    if (!created) {
      co_return std::unexpected(KivError::client_error_from_string(
          fmt::format("Failed to create address manager: {}", created.error().format_message())));
    }
    manager = std::move(*created);
  }
  auto http = build_http_client(*config);
  if (!http) co_return std::unexpected(std::move(http.error()));
  // The config is moved only here, after the HTTP client has been built from it. The manager is
  // null for a fixed endpoint.
  co_return std::make_shared<Transport>(std::move(*http), std::move(config), std::move(manager));
}

// Makes one attempt and consumes the body, so a caller that retries must supply a new one. With a
// manager, the address is chosen anew on each call from the bucket and key.
boost::asio::awaitable<KivResult<platform::http::Response>> Transport::send(
    Method method, StringMap headers, std::unique_ptr<platform::bytes::ByteStream> body,
    std::optional<std::string> bucket, std::string key, std::optional<StringMap> query,
    bool* never_connected) {
  std::string host = endpoint_;
  std::optional<address::AttemptRecord> attempt;
  if (manager_) {
    const auto chosen = co_await manager_->select_address(bucket, key);
    // Returns before anything is sent, leaving never_connected untouched.
    if (!chosen) co_return orv_kiv_sdk::fail("No available addresses from address manager");
    attempt.emplace(manager_, *chosen);
    host = http::endpoint_text(*chosen);
  }
  std::string url = build_url(config_->scheme, host, bucket.value_or(""), key);
  if (query && !query->empty()) {
    url += '?';
    url += dravik_sd::consul::form_urlencode({query->begin(), query->end()});
  }
  platform::log::debug(kTarget, "Executing request: {} {}, header names: {}", method_name(method),
                       url, header_names(headers));
  http::Request request{.method = std::string(method_name(method)), .url = std::move(url)};
  request.headers.assign(headers.begin(), headers.end());
  request.body = std::move(body);
  auto response = co_await http_->execute(std::move(request));
  if (attempt) {
    // Any response counts as success for the address, whatever its HTTP status; only a failed
    // exchange counts against it.
    if (response) {
      attempt->success();
    } else {
      attempt->failure();
    }
  }
  if (!response) {
    const auto kind = response.error().kind;
    // Written only when the exchange fails, so the caller must initialize the flag. It is true for
    // connect and resolve errors, where no connection was made, and false for other failures,
    // where the server may have seen the request.
    if (never_connected) {
      *never_connected = kind == http::ErrorKind::Connect || kind == http::ErrorKind::Resolve;
    }
    co_return std::unexpected(KivError::client_error_from_string(
        fmt::format("Request failed: {}", response.error().to_string())));
  }
  co_return std::move(*response);
}

}  // namespace kiv_sdk::transport
