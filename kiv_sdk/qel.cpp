/*
 * Keeps a list of weighted entries for one bucket, fetched over HTTP as JSON, and hands out one
 * entry per request. A call to next_entry first refreshes the list when due: resolve_addresses
 * asks a discovered endpoint, then falls back to the URL template if that endpoint has no answer.
 * A newer answer replaces the cache under cache_mutex_, and pick then draws an entry by weight and
 * stays with it until the next replacement. Lookup failures are logged and leave the cache as it
 * was, so callers still get an older entry or the configured default. A discovery client must be
 * set before the first lookup; create does this.
 */
#include "kiv_sdk/qel.h"

#include <cmath>
#include <random>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "kiv_sdk/internal.h"
#include "platform/http/body.h"
#include "platform/http/resolver.h"
#include "platform/json/decode.h"
#include "platform/log/log.h"
#include "platform/text/ascii.h"

namespace kiv_sdk::qel {
namespace {

namespace pj = platform::json;
namespace http = platform::http;

constexpr std::string_view kTarget = "kiv_sdk::qel";
constexpr std::size_t kBodyLimit = 50 * 1024 * 1024;

// The name-service hosts of each environment (deployment settings).
constexpr std::string_view kDefaultHost = "qel.dravik-inner.net";
constexpr std::string_view kTestHost = "qel.zelt.dravik-inner.net";
constexpr std::string_view kIntlTestHost = "qel.ozelt.dravik-inner.net";
constexpr std::string_view kIsolatedHost = "qel.marn.dravik-inner.net";
constexpr std::string_view kIsolated2Host = "qel.marn2.dravik-inner.net";

// One generator per thread, seeded on that thread's first use, so the draws here and in
// name_service_endpoint need no lock.
std::mt19937& thread_rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

// Looks at the first character before parsing, so that a string, null or object is reported as a
// type mismatch. Integers are accepted as well as fractions, but a float keeps 24 significant
// bits: 16777217 becomes 16777216.
bool read_f32(pj::Reader& r, float& out) {
  char c = 0;
  if (!r.peek_value(c)) return false;
  if (c != '-' && (c < '0' || c > '9')) return r.invalid_type("f32");
  pj::Number n;
  if (!r.parse_number(n)) return false;
  switch (n.kind) {
    case pj::Number::Kind::PosInt: out = static_cast<float>(n.u); break;
    case pj::Number::Kind::NegInt: out = static_cast<float>(n.i); break;
    case pj::Number::Kind::Float: out = static_cast<float>(n.f); break;
  }
  return true;
}

// The order is tied to the switch in read_entry, which gets a key's index: 1 is "weight", although
// QsnEntry declares idc second. Change both together.
constexpr std::string_view kEntryKeys[] = {"qsn", "weight", "idc", "cluster"};
constexpr pj::RecordSpec kEntry{"struct QsnEntry", kEntryKeys, 0, "struct QsnEntry with 4 elements"};
constexpr std::string_view kInfoKeys[] = {"qsn", "endpoint_weight", "update_time"};
constexpr pj::RecordSpec kInfo{"struct QsnInfo", kInfoKeys, 0, "struct QsnInfo with 3 elements"};
constexpr std::string_view kResultKeys[] = {"qsn_info"};
constexpr pj::RecordSpec kResult{"struct QsnResult", kResultKeys, 0,
                                 "struct QsnResult with 1 element"};

bool read_entry(pj::Reader& r, QsnEntry& out) {
  return pj::read_record(r, kEntry, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0: return pj::read_text(r, out.qsn);
      case 1: return read_f32(r, out.weight);
      case 2: return pj::read_text(r, out.idc);
      default: return pj::read_text(r, out.cluster);
    }
  });
}

bool read_info(pj::Reader& r, QsnInfo& out) {
  return pj::read_record(r, kInfo, [&](pj::Reader& r, std::size_t i) {
    switch (i) {
      case 0: return pj::read_list(r, out.qsn, read_entry);
      case 1: return read_f32(r, out.endpoint_weight);
      default: return pj::read_i64(r, out.update_time);
    }
  });
}

struct QsnResult {
  std::optional<QsnInfo> qsn_info;
};

// Separates an absent answer from a malformed one: {} succeeds with no info, while [] fails.
bool read_result(pj::Reader& r, QsnResult& out) {
  // A missing "qsn_info" member reads as none, like null; the array form
  // must hold it.
  char first = 0;
  // Has to look at the bracket before read_record consumes it. If the peek fails, array_form is
  // false and read_record still runs on the input.
  const bool array_form = r.peek(first) && first == '[';
  bool seen = false;
  if (!pj::read_record(r, kResult, [&](pj::Reader& r, std::size_t) {
        seen = true;
        return pj::read_optional(r, out.qsn_info, read_info);
      })) {
    return false;
  }
  if (array_form && !seen) return r.fail("invalid length 0, expected struct QsnResult with 1 element");
  return true;
}

// Continues behind the inserted text, so a replacement that contains the marker is not expanded
// again. The marker must not be empty, since an empty one matches at each position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

// A decoding error and an empty optional are different results: resolve_addresses stops on the
// first and tries the template on the second.
pj::Result<std::optional<QsnInfo>> decode_qsn_result(std::string_view body) {
  auto result = pj::decode<QsnResult>(body, read_result);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->qsn_info);
}

// An entry without a qsn is replaced as a whole, so its own idc, cluster and weight are dropped
// too. Otherwise just the empty or non-positive fields are filled, and a missing weight becomes
// 100 rather than the default entry's weight.
QsnEntry QsnEntry::fill_defaults(const QsnEntry& defaults) const {
  if (qsn.empty()) return defaults;
  QsnEntry out = *this;
  if (out.idc.empty()) out.idc = defaults.idc;
  if (out.cluster.empty()) out.cluster = defaults.cluster;
  if (out.weight <= 0) out.weight = 100;  // NaN stays as it is
  return out;
}

QsnEntry pick(QsnCache& cache, const QsnEntry& defaults) {
  if (cache.entries.empty()) return defaults;
  // The index is drawn once and reused until store_qsn_info clears the flag. The range check also
  // forces a new draw if the list has become shorter than the index.
  if (!cache.sticky_valid || cache.sticky_index >= cache.entries.size()) {
    cache.sticky_valid = true;
    std::size_t chosen = 0;
    if (cache.entries.size() > 1) {
      // Zero, negative and NaN weights count as 1 in the draw, so such entries can still be chosen
      // and the total stays positive.
      const auto w = [](const QsnEntry& e) { return e.weight > 0 ? e.weight : 1.0f; };
      float total = 0;
      for (const auto& e : cache.entries) total += w(e);
      // Keeps the top 24 of 32 random bits, which a float holds exactly, so r is at least 0 and
      // strictly below 1.
      const float r = static_cast<float>(thread_rng()() >> 8) * 0x1p-24f;
      float t = total * r;
      // Subtracting weights until t drops below zero selects in proportion. With weights 1 and 3
      // and r = 0.5, t starts at 2, becomes 1, then -2, so index 1 wins. The last entry is preset
      // in case float rounding leaves t at zero or above after the loop.
      chosen = cache.entries.size() - 1;
      for (std::size_t i = 0; i < cache.entries.size(); ++i) {
        t -= w(cache.entries[i]);
        if (t < 0) {
          chosen = i;
          break;
        }
      }
    }
    cache.sticky_index = chosen;
  }
  return cache.entries[cache.sticky_index].fill_defaults(defaults);
}

std::string qel_url_template(std::string_view idc) {
  const std::string lower = platform::text::to_ascii_lower(idc);
  const auto has = [&](std::string_view marker) { return lower.find(marker) != std::string::npos; };
  std::string_view host = kDefaultHost;
  std::string_view path = "/obj/kiv-qel-service/{idc}/{bucket}";
  // The order of the tests matters because the markers overlap: "ozelt" contains "zelt", and
  // "marn2" contains "marn", so the longer ones come first. Matching ignores ASCII case, and an
  // IDC with no marker keeps the default host and path.
  if (has("ozelt")) {
    host = kIntlTestHost;
  } else if (has("zelt")) {
    host = kTestHost;
  } else if (has("sg")) {
    path = "/obj/kiv-qel-service-sg/{idc}/{bucket}";
  } else if (has("marntx2") || has("marn2")) {
    host = kIsolated2Host;
    path = "/obj/kiv-qel-service-marn-tx2/{idc}/{bucket}";
  } else if (has("marn")) {
    host = kIsolatedHost;
    path = "/obj/kiv-qel-service-marn-tx/{idc}/{bucket}";
  } else if (has("pruv")) {
    path = "/obj/kiv-qel-service-pruv/{idc}/{bucket}";
  }
  // The path goes in as an argument, not as the format string, so its {idc} and {bucket} markers
  // survive for lookup to fill.
  return fmt::format("http://{}{}", host, path);
}

KivResult<std::shared_ptr<QelClient>> QelClient::create(Settings settings,
                                                        dravik_sd::consul::NowFn now) {
  http::ClientConfig config;
  config.request_timeout = std::chrono::seconds(1);
  config.timeout_covers_body = true;
  config.connect_timeout = std::chrono::seconds(1);
  auto client = http::Client::create(std::move(config));
  if (!client) {
    return std::unexpected(KivError::client_error_from_string(
        fmt::format("build qel http client failed: {}", client.error().to_string())));
  }
  // An explicit template wins, then one derived from qel_idc, then one from idc. This must be
  // worked out before settings is moved into the client below.
  std::string url_template = settings.url_template
                                 ? *settings.url_template
                                 : qel_url_template(settings.qel_idc.empty() ? settings.idc
                                                                             : settings.qel_idc);
  auto qel = std::make_shared<QelClient>(std::move(settings), std::move(url_template),
                                         std::move(*client), std::move(now));
  qel->set_discovery_client(dravik_sd::cached_client::CachedClient::from_env(false));
  return qel;
}

// An empty clock function is replaced by the steady clock. last_refresh_ is set by calling now_,
// so now_ has to stay declared before it in the class. The 30-second interval therefore starts at
// construction.
QelClient::QelClient(Settings settings, std::string url_template,
                     std::shared_ptr<platform::http::Client> http, dravik_sd::consul::NowFn now)
    : settings_(std::move(settings)),
      url_template_(std::move(url_template)),
      http_(std::move(http)),
      now_(now ? std::move(now) : dravik_sd::consul::NowFn([] { return MonotonicClock::now(); })),
      last_refresh_(now_()) {}

// Takes no lock, and name_service_endpoint dereferences the pointer unchecked, so set a non-null
// client before lookups begin.
void QelClient::set_discovery_client(std::shared_ptr<dravik_sd::cached_client::CachedClient> client) {
  discovery_ = std::move(client);
}

QsnCache QelClient::cache_snapshot() const {
  std::lock_guard lock(cache_mutex_);
  return cache_;
}

boost::asio::awaitable<KivResult<std::string>> QelClient::name_service_endpoint() {
  std::string name = "kiv.access.qel";
  // A qel_idc of "a" gives "kiv.access.qel.service.a". Without one the plain name is looked up;
  // idc is not used in its place.
  if (!settings_.qel_idc.empty()) name += ".service." + settings_.qel_idc;
  dravik_sd::cached_client::LookupKey key{std::move(name), std::nullopt, std::nullopt, std::nullopt};
  auto result = co_await discovery_->lookup(std::move(key));
  if (!result) co_return std::unexpected(KivError::client_error(result.error().display()));
  const auto& endpoints = (*result)->endpoints;
  if (endpoints.empty()) {
    co_return orv_kiv_sdk::fail("qel endpoints: the list of consul endpoints is empty");
  }
  std::size_t chosen = 0;
  if (endpoints.size() > 1) {
    std::vector<double> weights;
    // A weight of 0 is raised to 1, so weights 0 and 3 are drawn with chances 1/4 and 3/4, and a
    // list of zeros still gives a valid distribution.
    for (const auto& e : endpoints) weights.push_back(e->weight == 0 ? 1.0 : e->weight);
    std::discrete_distribution<std::size_t> draw(weights.begin(), weights.end());
    chosen = draw(thread_rng());
  }
  co_return http::endpoint_text(endpoints[chosen]->addr);
}

boost::asio::awaitable<KivResult<std::optional<QsnInfo>>> QelClient::lookup(bool use_template) {
  if (auto valid = internal::check_bucket_name(settings_.bucket); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  std::string url;
  if (use_template) {
    url = url_template_;
    replace_all(url, "{idc}", internal::uri_encode(settings_.idc, ""));
    replace_all(url, "{bucket}", internal::uri_encode(settings_.bucket, ""));
  } else {
    auto endpoint = co_await name_service_endpoint();
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    url = fmt::format("http://{}/qel/GetQSNInfo?{}", *endpoint,
                      dravik_sd::consul::form_urlencode(
                          {{"bucket", settings_.bucket}, {"idc", settings_.idc}}));
  }
  http::Request request{.method = "GET", .url = std::move(url)};
  request.headers.emplace_back("x-kiv-remote-qsn", settings_.remote_qsn);
  auto response = co_await http_->execute(std::move(request));
  if (!response) {
    co_return std::unexpected(KivError::client_error_from_string(
        fmt::format("qel request failed: {}", response.error().to_string())));
  }
  // Not found means no answer rather than a failure, which is what lets resolve_addresses go on to
  // the template.
  if (response->status == 404) co_return std::optional<QsnInfo>();
  if (response->status < 200 || response->status > 299) {
    auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(response->status));
    co_return std::unexpected(KivError::client_error_from_string(fmt::format(
        "qel request returned status {} {}", response->status,
        reason == "<unknown-status>" ? std::string_view("<unknown status code>")
                                     : std::string_view(reason.data(), reason.size()))));
  }
  std::string body;
  if (response->body) {
    auto read = co_await http::read_to_end(*response->body, kBodyLimit);
    if (!read) {
      co_return std::unexpected(KivError::client_error_from_string(
          fmt::format("read qel body failed: {}", read.error())));
    }
    body = std::move(*read);
  }
  auto decoded = decode_qsn_result(body);
  if (!decoded) {
    co_return std::unexpected(KivError::client_error_from_string(
        fmt::format("decode QSNInfo failed: {}", decoded.error().to_string())));
  }
  co_return std::move(*decoded);
}

// Only an empty answer leads to the template; an error from the discovered endpoint, or an empty
// endpoint list, ends the attempt. If both sources have no answer, the call succeeds and the cache
// stays unchanged.
boost::asio::awaitable<KivResult<void>> QelClient::resolve_addresses() {
  const auto log_failure = [this](const KivError& error) {
    platform::log::warn(kTarget, "QEL service discovery failed bucket={} idc={} qel_idc={} error={}",
                        settings_.bucket, settings_.idc, settings_.qel_idc, error.format_message());
  };
  auto answer = co_await lookup(false);
  if (!answer) {
    log_failure(answer.error());
    co_return std::unexpected(std::move(answer.error()));
  }
  if (!*answer) {
    answer = co_await lookup(true);
    if (!answer) {
      log_failure(answer.error());
      co_return std::unexpected(std::move(answer.error()));
    }
    if (!*answer) co_return KivResult<void>{};
  }
  store_qsn_info(std::move(**answer));
  co_return KivResult<void>{};
}

void QelClient::store_qsn_info(QsnInfo info) {
  std::lock_guard lock(cache_mutex_);
  // Drops repeated or older answers, which keeps the current sticky choice. The cache starts at 0,
  // so an answer must carry a positive update_time to be stored at all.
  if (info.update_time <= cache_.update_time) return;
  cache_.entries = std::move(info.qsn);
  cache_.update_time = info.update_time;
  cache_.endpoint_weight = info.endpoint_weight;
  // The old index belongs to the replaced list, so the next pick has to draw again.
  cache_.sticky_index = 0;
  cache_.sticky_valid = false;
}

boost::asio::awaitable<QsnEntry> QelClient::next_entry() {
  // The exchange lets a single caller do the first lookup. Others arriving meanwhile do not wait
  // for it and may get the default entry.
  if (!resolved_once_.exchange(true)) (void)co_await resolve_addresses();
  bool due = false;
  {
    std::lock_guard lock(refresh_mutex_);
    const auto now = now_();
    if (now - last_refresh_ > std::chrono::seconds(30)) {
      due = true;
      // Stamped before the request is sent, so concurrent callers do not start a second refresh,
      // and a failed one is not repeated until more than 30 seconds have passed. The lock ends
      // before the co_await, so it is not held while suspended.
      last_refresh_ = now;
    }
  }
  if (due) (void)co_await resolve_addresses();
  const QsnEntry defaults{settings_.default_qsn, settings_.idc, settings_.default_cluster, 100};
  // Needed even for reading an entry, because pick writes the sticky fields.
  std::lock_guard lock(cache_mutex_);
  co_return pick(cache_, defaults);
}

}  // namespace kiv_sdk::qel
