// Many read streams of one core client at once under a buffer quota, against a
// running public-cloud emulator: each stream reads its own slice of one object
// in 1 MiB reads (as readStreamInto would copy them out), and the process's peak
// resident memory is printed beside the quota and beside the resident memory
// before the streams (the readers' buffers already in it). Java cannot give a client a
// buffer quota, so this phase of bench/read_bench.sh runs here, through the same
// core client the JNI entries use, configured as createV2 configures it plus the
// quota. Prints "name value" lines.
// usage: read_many_bench ENDPOINT REGION AK SK BUCKET KEY SIZE STREAMS QUOTA_MIB
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/transfer_support.h"
#include "kivnativeclient_core/kiv_client/client.h"
#include "kivnativeclient_core/read_stream/stream.h"
#include "platform/log/log.h"

namespace core = kivnativeclient_core;

namespace {

void raise_to(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

// Warnings and errors of the client go to stderr and are counted, so that a
// request that fails under load shows in the figures instead of hiding in a
// retry.
class WarningSink final : public platform::log::Sink {
 public:
  bool enabled(platform::log::Level level, std::string_view) const override {
    return level >= platform::log::Level::Warn;
  }
  void write(const platform::log::Record& record) override {
    ++count;
    fmt::print(stderr, "{} {}: {}\n", platform::log::level_name(record.level), record.target,
               record.message);
  }
  std::atomic<std::uint64_t> count{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    fmt::print(stderr,
               "usage: read_many_bench ENDPOINT REGION AK SK BUCKET KEY SIZE STREAMS QUOTA_MIB\n");
    return 2;
  }
  const std::string bucket = argv[5];
  const std::string key = argv[6];
  const std::int64_t size = std::strtoll(argv[7], nullptr, 10);
  const int streams = std::atoi(argv[8]);
  const std::int64_t quota_mib = std::strtoll(argv[9], nullptr, 10);
  auto warnings = std::make_shared<WarningSink>();
  platform::log::set_sink(warnings);

  core::KivClientConfig config;
  config.backend_type = core::BackendType::OrvaneKiv;
  config.auth = core::AccessKeyAuth{argv[3], argv[4], ""};
  config.service_domain = core::EndpointDomain{.endpoint = argv[1], .region = argv[2]};
  config.part_sizes = {.read_part_size = 8 << 20, .write_part_size = 8 << 20,
                       .copy_part_size = 8 << 20};
  config.enable_crc = true;
  config.connection_options = core::ConnectionOptions{.connect_timeout_ms = 10000,
                                                      .request_timeout_ms = 60000,
                                                      .max_connections = 10000,
                                                      .idle_connection_time_ms = 60000};
  config.read_stream_retry_count = 3;
  config.enable_verify_ssl = true;
  config.retryable_409_ecs = {"0026-00000022"};
  config.buffer_quota_bytes = quota_mib << 20;
  auto client = core::KivClient::create(std::move(config));
  if (!client) {
    fmt::print(stderr, "client: {}\n", client.error().format_message());
    return 1;
  }
  const auto quota = (*client)->buffer_quota();

  const std::int64_t slice = size / streams;
  // The readers' own buffers are touched before the first measure, so that
  // what grows after it is the client's.
  std::vector<std::vector<std::uint8_t>> buffers(static_cast<std::size_t>(streams),
                                                 std::vector<std::uint8_t>(1 << 20, 1));
  const long rss_before = bench::status_kib("VmRSS");
  std::atomic<std::int64_t> moved{0};
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> peak_reserved{0};
  // Read-ahead fetchers waiting for room, each holding one body piece outside the quota.
  std::atomic<std::uint64_t> peak_waiters{0};
  const double cpu_before = bench::cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    readers.emplace_back([&, i, from = i * slice] {
      auto& buffer = buffers[static_cast<std::size_t>(i)];
      auto stream = (*client)->open_read_stream(
          core::KivClient::ReadStreamRequest{.bucket = bucket, .key = key});
      if (!stream) {
        ++failures;
        return;
      }
      for (std::int64_t at = from; at < from + slice;) {
        const std::int64_t want =
            std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), from + slice - at);
        std::size_t n = 0;
        auto got = (*stream)->read_into(at, want, false, [&](std::span<const std::uint8_t> bytes) {
          const std::size_t m = std::min(bytes.size(), static_cast<std::size_t>(want) - n);
          std::memcpy(buffer.data() + n, bytes.data(), m);
          n += m;
        });
        raise_to(peak_reserved, quota->used());
        raise_to(peak_waiters, static_cast<std::uint64_t>(std::max(quota->waiting(), 0)));
        if (!got) {
          ++failures;
          break;
        }
        if (n == 0) break;
        at += static_cast<std::int64_t>(n);
        moved += static_cast<std::int64_t>(n);
      }
      (*stream)->close();
    });
  }
  for (auto& reader : readers) reader.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (failures.load() > 0) {
    fmt::print(stderr, "{} streams failed\n", failures.load());
    return 1;
  }
  fmt::print("many_cpp_streams {}\n", streams);
  fmt::print("many_cpp_quota_mib {}\n", quota_mib);
  fmt::print("many_cpp_bytes {}\n", moved.load());
  fmt::print("many_cpp_s {}\n", seconds);
  fmt::print("many_cpp_cpu_s {}\n", bench::cpu_seconds() - cpu_before);
  fmt::print("many_cpp_peak_reserved_kib {}\n", peak_reserved.load() >> 10);
  fmt::print("many_cpp_peak_quota_waiters {}\n", peak_waiters.load());
  fmt::print("many_cpp_rss_before_kib {}\n", rss_before);
  fmt::print("many_cpp_peak_rss_kib {}\n", bench::status_kib("VmHWM"));
  fmt::print("many_cpp_warnings {}\n", warnings->count.load());
  (*client)->close();
  return 0;
}
