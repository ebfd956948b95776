/*
 * Sends one signed attempt of a request for the public-cloud client, and builds and shuts down
 * that client. The send_request overloads meet in send_typed, which turns the body into a byte
 * stream and gives send_attempt a view of the rest; there a configuration snapshot and the
 * credentials lead to signing, the URL, the headers, the body reader and the exchange.
 * create_client gets its HTTP settings from http_config and stores last the HTTP client and
 * configuration that attempts depend on. It shares the closed flag and stop channel with the DNS
 * cache, so shutdown can signal the refresh task before joining it.
 */
#include "orv_kiv_sdk/asynchronous/kiv.h"

#include <utility>

#include <fmt/format.h>

#include "orv_kiv_sdk/auth/signer.h"
#include "orv_kiv_sdk/common/logging.h"
#include "orv_kiv_sdk/internal/request_url.h"
#include "orv_kiv_sdk/internal/retry.h"
#include "orv_kiv_sdk/internal/tls_files.h"
#include "orv_kiv_sdk/object/tables.h"
#include "platform/http/body.h"
#include "platform/log/log.h"
#include "platform/text/trim.h"

namespace orv_kiv_sdk::asynchronous::kiv {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::bytes::Bytes;
using platform::bytes::ByteStream;

namespace {

// The parts of a request of any body kind that one attempt reads and writes.
struct AttemptView {
  std::string_view operation;
  HttpMethod method;
  std::string_view bucket;
  std::string_view key;
  // The reference members let an attempt change the caller's request, so the request must outlive
  // the attempt that holds this view.
  RequestStringMap& header;
  std::optional<RequestStringMap>& query;
  const std::optional<RequestStringMap>& meta;
  std::int64_t retry_count;
  bool& enable_crc;
  std::optional<TransferSettings>& transfer;
};

template <class Body>
AttemptView view_of(HttpRequest<Body>& request) {
  return AttemptView{.operation = request.operation,
                     .method = request.method,
                     .bucket = request.bucket,
                     .key = request.key,
                     .header = request.header,
                     .query = request.query,
                     .meta = request.meta,
                     .retry_count = request.retry_count,
                     .enable_crc = request.enable_crc,
                     .transfer = request.transfer};
}

// The overloads give send_attempt one stream type whatever the body kind; a null stream means that
// the request has no body.
std::unique_ptr<ByteStream> body_stream(std::optional<DocumentBody> body) {
  if (!body) return nullptr;
  return http::buffers_body({std::move(*body)});
}
std::unique_ptr<ByteStream> body_stream(std::optional<ChunkList> body) {
  if (!body) return nullptr;
  return http::buffers_body(std::move(body->chunks));
}
std::unique_ptr<ByteStream> body_stream(std::optional<StreamBody> body) {
  // An absent body and a present but null stream both count as no body.
  if (!body || !*body) return nullptr;
  return std::move(*body);
}

std::unique_ptr<ByteStream> body_stream(std::optional<file::FileBody> body) {
  if (!body) return nullptr;
  return file::body_stream(std::move(*body));
}

asio::awaitable<KivResult<http::Response>> send_attempt(std::shared_ptr<PublicKivClient> client,
                                                        AttemptView request,
                                                        std::unique_ptr<ByteStream> body,
                                                        AttemptContext& context) {
  // One snapshot is held for the whole attempt, so a configuration replaced during a suspension
  // cannot mix old and new values in one request.
  const std::shared_ptr<const config::PublicKivConfig> config = client->snapshot();
  if (context.is_control_operation &&
      (config->control_endpoint.empty() || config->control_domain.empty())) {
    co_return std::unexpected(
        KivError::client_error("request control operation but control endpoint is empty"));
  }
  auto credentials = co_await load_credentials(*client);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));

  // This runs before signing, so that a content type it adds is already in the header map that the
  // signature is made from.
  internal::set_content_type_from_key(request.operation, request.key, request.header,
                                      config->auto_recognize_content_type);

  // A control operation goes to the control domain: its host and URL are
  // built from a copy of the configuration that names it as the data domain.
  // Every other request reads the snapshot and its options as they are.
  std::optional<config::ClientConfig> control_config;
  std::optional<GenericOptions> control_options;
  if (context.is_control_operation) {
    GenericOptions& changed = control_options.emplace(context.options);
    // A host override set by the caller wins; the control host is built only when there is none.
    if (changed.request_host.empty()) {
      changed.request_host = config::build_host(*config, request.bucket, config->control_domain,
                                                config->is_custom_domain);
    }
    config::ClientConfig& target = control_config.emplace(*config);
    target.domain = config->control_domain;
    if (!config->control_scheme.empty()) target.scheme = config->control_scheme;
    // The copied port was configured for the data domain, so it is dropped rather than carried
    // over to the control domain.
    target.port.reset();
  }
  // The cast gives both arms the same type, so the reference binds to an existing object and the
  // configuration is not copied again.
  const config::ClientConfig& target_config =
      control_config ? *control_config : static_cast<const config::ClientConfig&>(*config);
  const GenericOptions& options = control_options ? *control_options : context.options;
  const auth::SigningCredentials keys{.access_key = (*credentials)->access_key,
                                      .secret_key = (*credentials)->secret_key,
                                      .security_token = (*credentials)->security_token};
  // Signing gets the request's own header and query maps. The URL and the outgoing headers are
  // built from those maps afterwards, so whatever signing puts there is sent too; moving either
  // step before this one would lose it.
  auto signed_ok = auth::sign(auth::SignTarget{.method = request.method,
                                               .bucket = request.bucket,
                                               .key = request.key,
                                               .header = request.header,
                                               .query = request.query,
                                               .meta = request.meta},
                              options, keys, target_config, &client->signing_keys);
  if (!signed_ok) co_return std::unexpected(std::move(signed_ok.error()));
  request.enable_crc = config->enable_crc;

  auto url = internal::request_url(target_config, request.bucket, request.key, request.query);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Recorded before the URL is moved into the request, so the context names it even when the
  // exchange fails.
  context.request_url = *url;

  http::Request out;
  out.method = std::string(method_text(request.method));
  out.url = std::move(*url);
  // Stays at -1 when there is no Content-Length header or its value does not parse; the steps
  // below read -1 as "length not declared".
  std::int64_t declared_length = -1;
  // The extra 3 leaves room for the headers that may be added below: the retry count, Expect and a
  // zero Content-Length.
  out.headers.reserve(request.header.size() + (request.meta ? request.meta->size() : 0) + 3);
  for (const auto& [name, value] : request.header) {
    out.headers.emplace_back(name, value);
    if (name == "Content-Length" || name == "content-length") {
      if (auto length = internal::parse_signed_decimal(value)) declared_length = *length;
    }
  }
  if (request.meta) {
    for (const auto& [name, value] : *request.meta) out.headers.emplace_back(name, value);
  }
  // The first attempt has count 0 and sends no such header; a second retry with a maximum of 3
  // sends "attempt=2; max=3".
  if (request.retry_count > 0) {
    out.headers.emplace_back(
        "x-sdk-retry-count",
        fmt::format("attempt={}; max={}", request.retry_count, config->max_retry_count));
  }
  // The comparison is strict: with a threshold of 1000, a declared length of 1000 goes without the
  // header and 1001 gets it. A threshold of 0 or below turns this off, and an undeclared length of
  // -1 does not pass.
  if (config->expect_100_continue_threshold > 0 &&
      declared_length > config->expect_100_continue_threshold) {
    out.headers.emplace_back("Expect", "100-continue");
  }

  const bool is_upload = object::UPLOAD_OPERATIONS.contains(request.operation);
  const bool crc_on = config->enable_crc && is_upload;
  // A CRC-64 of the body that the input handed over stands for the digest,
  // unless the body continues earlier bytes the digest would start from.
  std::optional<std::uint64_t> handed_crc;
  if (request.transfer) {
    // The exchange empties the field, so a value found there after this attempt was put there by
    // its success branch and is not a leftover from the input.
    handed_crc = std::exchange(request.transfer->client_crc64, std::nullopt);
    if (!crc_on || !body || request.transfer->initial_crc64.value_or(0) != 0) handed_crc.reset();
  }
  std::shared_ptr<reader::CrcCell> crc_cell;
  if (!body) {
    // A request without a body and without a declared length states a length of zero explicitly.
    if (declared_length == -1) out.headers.emplace_back("Content-Length", "0");
  } else if (crc_on || (is_upload && request.transfer)) {
    reader::ReaderOptions reader_options;
    if (declared_length >= 0)
      reader_options.content_length = static_cast<std::uint64_t>(declared_length);
    // With a handed-over CRC no cell is made, so the reader is not asked to compute the digest a
    // second time.
    if (crc_on && !handed_crc) {
      crc_cell = std::make_shared<reader::CrcCell>();
      reader_options.crc_cell = crc_cell;
      // Bytes sent earlier enter the digest through this start value, so the result covers them
      // together with this body.
      if (request.transfer) reader_options.initial_crc = request.transfer->initial_crc64;
    }
    if (request.transfer) {
      reader_options.rate_limiter = request.transfer->rate_limiter;
      reader_options.transfer_listener = request.transfer->transfer_listener;
      reader_options.operation = request.operation;
      reader_options.bucket = request.bucket;
      reader_options.key = request.key;
      reader_options.retry_count = request.retry_count;
    }
    out.body = std::make_unique<reader::RequestBodyReader>(std::move(body), reader_options);
  } else {
    out.body = std::move(body);
  }

  auto response = co_await client->http_client->execute(std::move(out));
  // Set before the outcome is looked at, so a failed exchange also reports the declared length, or
  // -1 without one.
  context.transferred_bytes = declared_length;
  if (!response) {
    const http::Error& error = response.error();
    // A request that could not be formed gets the DefaultError cause, which keeps it apart from
    // failures of the exchange itself, reported as HttpRequestError below.
    if (error.kind == http::ErrorKind::InvalidRequest) {
      co_return std::unexpected(KivError::client_error_with_cause(
          "build request error", KivErrorCauseKind::DefaultError, error.to_string()));
    }
    co_return std::unexpected(KivError::client_error_with_cause(
        "do request error", KivErrorCauseKind::HttpRequestError, error.to_string()));
  }
  // No body or a body the reader did not finish has no CRC-64: nothing to compare.
  if (crc_cell) {
    if (auto crc = crc_cell->value()) {
      // The digest can be on for a request without transfer settings, so they are created here to
      // carry the result.
      if (!request.transfer) request.transfer.emplace();
      request.transfer->client_crc64 = *crc;
    }
  } else if (handed_crc) {
    // The transfer settings are present here, because handed_crc can only have come from them.
    // This puts back the value taken out before the exchange; after a failed exchange the field
    // stays empty.
    request.transfer->client_crc64 = handed_crc;
  }
  co_return std::move(*response);
}

}  // namespace

asio::awaitable<KivResult<std::shared_ptr<const Credentials>>> load_credentials(
    PublicKivClient& client) {
  return asynchronous::load_credentials(client.credentials);
}

// Takes the body out and starts the shared path. This is a plain function, not a coroutine, so the
// body leaves the request at the call, before the result is awaited; request and context must stay
// alive until the await ends.
template <class Body>
asio::awaitable<KivResult<http::Response>> send_typed(std::shared_ptr<PublicKivClient> client,
                                                      HttpRequest<Body>& request,
                                                      AttemptContext& context) {
  std::unique_ptr<ByteStream> body = body_stream(std::move(request.body));
  // Moving from an optional leaves it engaged with a moved-from value. The reset makes the body
  // plainly absent, so a further attempt has to be given a body again.
  request.body.reset();
  return send_attempt(std::move(client), view_of(request), std::move(body), context);
}

// The overloads differ only in the request's body type, which selects the matching body_stream
// conversion inside send_typed.
asio::awaitable<KivResult<http::Response>> send_request(std::shared_ptr<PublicKivClient> client,
                                                        DocumentRequest& request,
                                                        AttemptContext& context) {
  return send_typed(std::move(client), request, context);
}
asio::awaitable<KivResult<http::Response>> send_request(std::shared_ptr<PublicKivClient> client,
                                                        ChunksRequest& request,
                                                        AttemptContext& context) {
  return send_typed(std::move(client), request, context);
}
asio::awaitable<KivResult<http::Response>> send_request(std::shared_ptr<PublicKivClient> client,
                                                        StreamRequest& request,
                                                        AttemptContext& context) {
  return send_typed(std::move(client), request, context);
}

asio::awaitable<KivResult<http::Response>> send_request(std::shared_ptr<PublicKivClient> client,
                                                        FileRequest& request,
                                                        AttemptContext& context) {
  return send_typed(std::move(client), request, context);
}

KivResult<http::ClientConfig> http_config(const config::PublicKivConfig& config) {
  http::ClientConfig out;
  // A request time-out of 0 or below leaves the default of the HTTP settings in place, whereas the
  // values below are clamped to 0.
  if (config.request_timeout_ms > 0)
    out.request_timeout = std::chrono::milliseconds(config.request_timeout_ms);
  // The request time-out bounds the whole exchange, the body read included, so
  // a server that stalls inside a body cannot hold a reader for ever.
  out.timeout_covers_body = true;
  out.connect_timeout =
      std::chrono::milliseconds(std::max<std::int64_t>(config.connection_timeout_ms, 0));
  // Clamping comes before the cast, because a negative count converted to an unsigned type would
  // become a huge limit.
  out.max_idle_per_host =
      static_cast<std::size_t>(std::max<std::int64_t>(config.max_connections, 0));
  out.idle_timeout =
      std::chrono::milliseconds(std::max<std::int64_t>(config.idle_connection_time_ms, 0));
  out.user_agent = config.user_agent;
  out.tls.verify_certificates = config.enable_verify_ssl;
  if (!config.enable_verify_ssl) {
    platform::log::warn(common::log_target(),
                        "certificate verification is off for the public-cloud client");
  }
  // The file is loaded even when verification is off, so a bad path still makes the configuration
  // fail.
  if (!config.ca_certificate_path.empty()) {
    auto roots = internal::build_certificate(config.ca_certificate_path);
    if (!roots) return std::unexpected(std::move(roots.error()));
    out.tls.extra_roots.push_back(std::move(*roots));
  }
  // An identity needs both files; with only one path set, none is configured.
  if (!config.client_certificate_path.empty() && !config.client_key_path.empty()) {
    auto identity =
        internal::build_identity(config.client_certificate_path, config.client_key_path);
    if (!identity) return std::unexpected(std::move(identity.error()));
    out.tls.identity = std::move(*identity);
  }
  if (!config.proxy_host.empty()) {
    std::string_view host = platform::text::trim_trailing_slashes(config.proxy_host);
    if (host.starts_with("http://")) host.remove_prefix(7);
    http::ProxyConfig proxy;
    proxy.host = std::string(host);
    // A port outside 0 to 65535 falls back to 80. Without the range check the cast would wrap,
    // turning 70000 into 4464.
    proxy.port = config.proxy_port >= 0 && config.proxy_port <= 65535
                     ? static_cast<std::uint16_t>(config.proxy_port)
                     : std::uint16_t{80};
    proxy.username = config.proxy_username;
    proxy.password = config.proxy_password;
    out.proxy = std::move(proxy);
  }
  return out;
}

KivResult<std::shared_ptr<PublicKivClient>> create_client(config::PublicKivConfig config,
                                                          Credentials credentials,
                                                          platform::async::Runtime& runtime,
                                                          ClientParts parts) {
  // Done first, so that a bad TLS file ends the call before a client exists or a background task
  // has been started.
  auto settings = http_config(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto client = std::make_shared<PublicKivClient>();
  client->runtime = &runtime;
  client->credentials.provider.store(
      std::make_shared<StaticCredentialsProvider>(std::move(credentials)));
  if (config.dns_cache_minutes >= 1) {
    // An explicit port wins; otherwise the scheme decides, and it is compared with its "://"
    // included.
    const std::uint16_t port = config.port ? *config.port : config.scheme == "https://" ? 443 : 80;
    dns::DnsCacheOptions options{.cache_minutes = config.dns_cache_minutes,
                                 .async_refresh = config.dns_cache_async_refresh,
                                 .port = port,
                                 .lookup = parts.dns_lookup.value_or(dns::HostLookup{}),
                                 .now = {},
                                 .refresh_interval = parts.dns_refresh_interval};
    auto cache = dns::DnsCache::create(
        std::move(options), runtime,
        dns::StopSignals{.closed = client->closed, .stop = client->stop_channel});
    if (!cache) return std::unexpected(std::move(cache.error()));
    client->dns_cache = *cache;
    // The resolver has to be in the settings before they are moved into the HTTP client below.
    settings->resolver = *cache;
    // The list exists from here even if the cache has no task to give. Without a DNS cache it
    // stays unset, and shutdown then has nothing to join.
    client->background_tasks.emplace();
    if (auto task = (*cache)->take_refresh_task())
      client->background_tasks->push_back(std::move(*task));
  }
  auto http_client = http::Client::create(std::move(*settings));
  if (!http_client) {
    // The caller gets no client to shut down on this path, so the stop signals are given here for
    // a refresh task that may already be running.
    client->closed->store(true);
    client->stop_channel.close();
    return std::unexpected(KivError::client_error_with_cause("build http client error",
                                                             KivErrorCauseKind::DefaultError,
                                                             http_client.error().to_string()));
  }
  client->http_client = std::move(*http_client);
  // The configuration is moved only now, after its last read above.
  client->config.store(std::make_shared<const config::PublicKivConfig>(std::move(config)));
  return client;
}

// The client pointer is taken by value, so the coroutine keeps the client alive until the last
// task has been joined.
asio::awaitable<void> shutdown(std::shared_ptr<PublicKivClient> client) {
  bool expected = false;
  // The flag is set before the channel closes, so a task woken by the close already finds it true.
  // A repeated call leaves it true.
  client->closed->compare_exchange_strong(expected, true);
  client->stop_channel.close();
  std::optional<std::vector<std::optional<platform::async::JoinHandle<void>>>> tasks;
  {
    auto guard = co_await client->background_tasks_lock.lock();
    if (!guard) co_return;
    tasks = std::move(client->background_tasks);
    // The moved-from optional would still be engaged, so the reset is what lets a later call see
    // that the list has been taken. The joins below run after the lock is released and do not hold
    // up another caller.
    client->background_tasks.reset();
  }
  if (!tasks) co_return;
  for (auto& task : *tasks) {
    if (!task) continue;
    auto outcome = co_await task->join();
    (void)outcome;  // a failed task does not stop the wait for the others
  }
}

}  // namespace orv_kiv_sdk::asynchronous::kiv
