// PublicKivClient: the public-cloud SDK client. It holds the pooled HTTP
// client, the configuration, the credential sources and the background tasks,
// and sends one signed attempt of a request (send_request).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_kiv_sdk/asynchronous/credential.h"
#include "orv_kiv_sdk/asynchronous/dns.h"
#include "orv_kiv_sdk/asynchronous/file.h"
#include "orv_kiv_sdk/asynchronous/kiv/bucket_cache.h"
#include "orv_kiv_sdk/auth/signing_key_cache.h"
#include "orv_kiv_sdk/client_config.h"
#include "orv_kiv_sdk/error.h"
#include "orv_kiv_sdk/internal/http_request.h"
#include "orv_kiv_sdk/reader.h"
#include "platform/async/channel.h"
#include "platform/async/mutex.h"
#include "platform/async/runtime.h"
#include "platform/async/spawn.h"
#include "platform/http/client.h"
#include "platform/sync/shared_cell.h"

namespace orv_kiv_sdk::asynchronous::kiv {

struct PublicKivClient {
  std::shared_ptr<platform::http::Client> http_client;
  // One snapshot per call and per attempt; a replacement applies from the next.
  platform::sync::SharedCell<const config::PublicKivConfig> config;
  CredentialSources credentials;
  std::shared_ptr<dns::DnsCache> dns_cache;  // none when the cache time is below 1
  // The runtime the client runs on (its blocking pool opens local files); it
  // outlives the client.
  platform::async::Runtime* runtime = nullptr;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  platform::async::Channel<std::monostate> stop_channel =
      platform::async::Channel<std::monostate>::bounded(1);
  platform::async::AsyncMutex background_tasks_lock;
  // Taken once by shutdown; under background_tasks_lock.
  std::optional<std::vector<std::optional<platform::async::JoinHandle<void>>>> background_tasks;
  // HeadBucket answers by bucket name, starting empty.
  BucketInfoCache bucket_info_cache;
  auth::SigningKeyCache signing_keys;

  std::shared_ptr<const config::PublicKivConfig> snapshot() const { return config.load(); }
};

// What create_client takes besides the configuration: a scripted resolver
// and a shorter refresh interval, for tests.
struct ClientParts {
  std::optional<dns::HostLookup> dns_lookup;  // tests: a scripted resolver
  std::chrono::milliseconds dns_refresh_interval{30'000};
};
// Builds the HTTP client from the configuration (time-outs, pool, proxy, TLS
// verification, extra CA file and client identity) and, for a cache time of at
// least one minute, the DNS cache as its resolver with its refresh task on
// `runtime`, which must outlive the client. The credentials go into a static
// provider; the override slot starts empty.
KivResult<std::shared_ptr<PublicKivClient>> create_client(config::PublicKivConfig config,
                                                          Credentials credentials,
                                                          platform::async::Runtime& runtime,
                                                          ClientParts parts = {});

// The HTTP settings the configuration asks for, or the error of a TLS file
// that cannot be read or used.
KivResult<platform::http::ClientConfig> http_config(const config::PublicKivConfig& config);

// Sets the closed flag, closes the stop channel and waits for every background
// task taken from the list; a second call finds no list and returns at once.
// Requests in flight are not waited for.
boost::asio::awaitable<void> shutdown(std::shared_ptr<PublicKivClient> client);

boost::asio::awaitable<KivResult<std::shared_ptr<const Credentials>>> load_credentials(
    PublicKivClient& client);

// What one attempt borrows from the request loop.
struct AttemptContext {
  GenericOptions options;  // host override, extra headers and query, signing time
  bool is_control_operation = false;
  std::string request_url;              // written: this attempt's URL
  std::int64_t transferred_bytes = -1;  // written: the declared content length
};

// One signed attempt: the response whatever its status, or "request control
// operation but control endpoint is empty", "load credentials error", a
// signing error, "build request error" or "do request error" (cause
// HttpRequestError, the one a retry may follow). Upload bodies pass a
// RequestBodyReader; after a complete upload the request's transfer settings
// hold the CRC-64 of what was sent.
boost::asio::awaitable<KivResult<platform::http::Response>> send_request(
    std::shared_ptr<PublicKivClient> client, DocumentRequest& request, AttemptContext& context);
boost::asio::awaitable<KivResult<platform::http::Response>> send_request(
    std::shared_ptr<PublicKivClient> client, ChunksRequest& request, AttemptContext& context);
boost::asio::awaitable<KivResult<platform::http::Response>> send_request(
    std::shared_ptr<PublicKivClient> client, StreamRequest& request, AttemptContext& context);
boost::asio::awaitable<KivResult<platform::http::Response>> send_request(
    std::shared_ptr<PublicKivClient> client, FileRequest& request, AttemptContext& context);

}  // namespace orv_kiv_sdk::asynchronous::kiv
