// The bucket name service: which service identifiers (with IDC, cluster and
// weight) serve a bucket. Asked through its own discovered endpoints or a URL
// template, at most every 30 seconds; the newest answer is kept by version.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dravik_sd/cached_client.h"
#include "orv_kiv_sdk/error.h"
#include "platform/http/client.h"
#include "platform/json/error.h"

namespace kiv_sdk::qel {

struct QsnEntry {
  std::string qsn;
  std::string idc;
  std::string cluster;
  float weight = 0;

  // The picked entry completed from the client's default entry.
  QsnEntry fill_defaults(const QsnEntry& defaults) const;
  bool operator==(const QsnEntry&) const = default;
};

struct QsnInfo {
  std::vector<QsnEntry> qsn;
  float endpoint_weight = 0;
  std::int64_t update_time = 0;
};

// The answer body: {"qsn_info": ...}; none when absent or null.
platform::json::Result<std::optional<QsnInfo>> decode_qsn_result(std::string_view body);

struct QsnCache {
  std::vector<QsnEntry> entries;
  std::int64_t update_time = 0;
  std::size_t sticky_index = 0;
  float endpoint_weight = 0;
  bool sticky_valid = false;
};

// The weighted, sticky choice among the stored entries (the caller holds the
// cache's mutex).
QsnEntry pick(QsnCache& cache, const QsnEntry& defaults);

// The template of the environment that the IDC text names.
std::string qel_url_template(std::string_view idc);

using MonotonicClock = std::chrono::steady_clock;

class QelClient {
 public:
  struct Settings {
    std::string bucket;
    std::string default_qsn;
    std::string idc;
    std::string qel_idc;
    std::string default_cluster;
    std::string remote_qsn;
    std::optional<std::string> url_template;
    std::string address_family;
  };
  static KivResult<std::shared_ptr<QelClient>> create(Settings settings,
                                                      dravik_sd::consul::NowFn now = {});

  void set_discovery_client(std::shared_ptr<dravik_sd::cached_client::CachedClient> client);

  // The service's answer for the bucket (none: no answer).
  boost::asio::awaitable<KivResult<std::optional<QsnInfo>>> lookup(bool use_template);
  boost::asio::awaitable<KivResult<void>> resolve_addresses();
  // Never fails: the stored list, or the default entry while nothing is stored.
  boost::asio::awaitable<QsnEntry> next_entry();
  void store_qsn_info(QsnInfo info);

  std::string default_qsn() const { return settings_.default_qsn; }
  const std::string& address_family() const { return settings_.address_family; }
  const std::string& url_template() const { return url_template_; }
  QsnCache cache_snapshot() const;

  QelClient(Settings settings, std::string url_template, std::shared_ptr<platform::http::Client> http,
            dravik_sd::consul::NowFn now);

 private:
  boost::asio::awaitable<KivResult<std::string>> name_service_endpoint();

  const Settings settings_;
  const std::string url_template_;
  std::shared_ptr<platform::http::Client> http_;
  dravik_sd::consul::NowFn now_;
  std::shared_ptr<dravik_sd::cached_client::CachedClient> discovery_;
  mutable std::mutex cache_mutex_;
  QsnCache cache_;  // under cache_mutex_
  std::mutex refresh_mutex_;
  MonotonicClock::time_point last_refresh_;  // under refresh_mutex_
  std::atomic<bool> resolved_once_{false};
};

}  // namespace kiv_sdk::qel
