// The public-cloud SDK end to end against command-line baselines on the same
// emulator, in one run: a large GET and PUT (from a file and from one buffer)
// over one connection with CRC-64 on, against curl; the HEAD rate of 16
// concurrent tasks, against wrk; the client CPU per signed HEAD against an
// unsigned one, and the HEAD latency while a PUT from a file runs on the same
// shards against the same HEADs alone, both against a second emulator serving
// on 8 threads, so that its serving thread is not what the HEADs wait for.
// usage: sdk_bench [EMULATOR_BINARY [SIZE_MIB [LINES]]]; the default binary is
// the build's emulator/kiv-emulator beside this bench's folder; LINES, a
// comma-separated choice of get,put,head,latency, runs only those (all by
// default), for profiling one of them.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/awaitable.hpp>

#include "bench/transfer_support.h"
#include "orv_kiv_sdk/asynchronous/kiv.h"
#include "orv_kiv_sdk/asynchronous/kiv/file_operations.h"
#include "orv_kiv_sdk/asynchronous/kiv/object_operations.h"
#include "orv_kiv_sdk/client_config.h"
#include "orv_kiv_sdk/config.h"
#include "platform/async/runtime.h"
#include "platform/bytes/bytes.h"
#include "platform/http/client.h"
#include "platform/http/testing_pki.h"
#include "platform/http/testing_process.h"

namespace asio = boost::asio;
namespace kiv = orv_kiv_sdk::asynchronous::kiv;
namespace testing = platform::http::testing;
using Clock = std::chrono::steady_clock;
using Client = std::shared_ptr<kiv::PublicKivClient>;

using bench::Best;
using bench::cpu_seconds;
using bench::faster;
using bench::peak_rss_mib;
using bench::Rate;
using bench::seconds_since;
using bench::shell;
using bench::timed_shell;

namespace {

constexpr const char* kBucket = "bench";
constexpr const char* kAccessKey = "AK-BENCH";
constexpr const char* kSecretKey = "SK-BENCH";
constexpr const char* kRegion = "cn-local-1";
constexpr int kHeadTasks = 16;
constexpr int kHeadSeconds = 5;
constexpr int kCpuRounds = 7;  // of the signed/unsigned CPU comparison
constexpr int kRounds = 5;

asio::awaitable<std::expected<std::uint64_t, std::string>> sdk_get(Client client, std::string key) {
  auto input = orv_kiv_sdk::GetObjectInput::make(kBucket, std::move(key));
  auto operation = kiv::get_object(std::move(client), input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(output.error().format_message());
  co_return co_await bench::drained_size(*output->content);
}

// The same GET on the SDK's own HTTP client, unsigned and without the SDK's
// body reader: tells the SDK's share of a gap from the transport's.
asio::awaitable<std::expected<std::uint64_t, std::string>> raw_get(Client client, std::string url,
                                                                   std::string host) {
  platform::http::Request request{"GET", std::move(url), {{"Host", std::move(host)}}, nullptr};
  auto exchange = client->http_client->execute(std::move(request));
  auto response = co_await std::move(exchange);
  if (!response) co_return std::unexpected(response.error().to_string());
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await response->body->next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    total += (*chunk)->size();
  }
  co_return total;
}

asio::awaitable<std::expected<std::uint64_t, std::string>> sdk_put(
    Client client, std::string key, std::vector<platform::bytes::Bytes> chunks) {
  auto input = orv_kiv_sdk::PutObjectFromBufferInput::make(kBucket, std::move(key));
  input.set_content(std::move(chunks));
  auto operation = kiv::put_object_from_buffer(std::move(client), input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(output.error().format_message());
  co_return output->hash_crc64ecma;
}

asio::awaitable<std::expected<std::uint64_t, std::string>> sdk_put_file(Client client,
                                                                        std::string key,
                                                                        std::string path) {
  auto input = orv_kiv_sdk::PutObjectFromFileInput::make(kBucket, std::move(key));
  input.file_path = std::move(path);
  auto operation = kiv::put_object_from_file(std::move(client), input);
  auto output = co_await std::move(operation);
  if (!output) co_return std::unexpected(output.error().format_message());
  co_return output->hash_crc64ecma;
}

// HEAD requests until the deadline; the count of successes, or the first error.
asio::awaitable<std::expected<std::uint64_t, std::string>> head_loop(Client client,
                                                                     Clock::time_point until) {
  std::uint64_t done = 0;
  while (Clock::now() < until) {
    auto input = orv_kiv_sdk::HeadObjectInput::make(kBucket, "empty");
    auto operation = kiv::head_object(client, input);
    auto output = co_await std::move(operation);
    if (!output) co_return std::unexpected(output.error().format_message());
    ++done;
  }
  co_return done;
}

Rate sdk_head_rate(platform::async::Runtime& runtime, const Client& client,
                   std::chrono::seconds seconds = std::chrono::seconds(kHeadSeconds)) {
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  const auto until = start + seconds;
  std::vector<platform::async::JoinHandle<std::expected<std::uint64_t, std::string>>> tasks;
  for (int i = 0; i < kHeadTasks; ++i)
    tasks.push_back(runtime.spawn_spread(head_loop(client, until)));
  return bench::joined_rate(tasks, start, cpu0);
}

// HEAD requests until `stop` is set; the latency of each in microseconds.
asio::awaitable<std::expected<std::vector<double>, std::string>> head_latencies(
    Client client, std::shared_ptr<const std::atomic<bool>> stop) {
  std::vector<double> out;
  while (!stop->load()) {
    const auto start = Clock::now();
    auto input = orv_kiv_sdk::HeadObjectInput::make(kBucket, "empty");
    auto operation = kiv::head_object(client, input);
    auto output = co_await std::move(operation);
    if (!output) co_return std::unexpected(output.error().format_message());
    out.push_back(seconds_since(start) * 1e6);
  }
  co_return out;
}

struct Latency {
  std::size_t count = 0;
  double mean_us = 0, p50_us = 0, p99_us = 0;
};

// The HEAD latency of 16 tasks spread over the shards while `during` runs on
// the calling thread.
template <class During>
Latency head_latency_during(platform::async::Runtime& runtime, const Client& client,
                            During during) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<platform::async::JoinHandle<std::expected<std::vector<double>, std::string>>> tasks;
  for (int i = 0; i < kHeadTasks; ++i)
    tasks.push_back(runtime.spawn_spread(head_latencies(client, stop)));
  during();
  stop->store(true);
  std::vector<double> all;
  for (auto& task : tasks) {
    auto result = task.join_blocking();
    if (!result || !*result) {
      fmt::print("HEAD task failed: {}\n", result ? result->error() : result.error().message);
      continue;
    }
    all.insert(all.end(), (*result)->begin(), (*result)->end());
  }
  if (all.empty()) return {};
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double v : all) sum += v;
  return {all.size(), sum / static_cast<double>(all.size()), all[all.size() / 2],
          all[all.size() * 99 / 100]};
}

struct PutRounds {
  Best sdk, curl;
  std::string error;
};

// `put()` runs one SDK upload; each round is followed by the curl command.
template <class Put>
PutRounds put_rounds(Put put, const std::string& curl_command) {
  PutRounds out;
  for (int round = 0; round < kRounds; ++round) {
    const double cpu0 = cpu_seconds();
    const auto start = Clock::now();
    auto done = put();
    const double took = seconds_since(start);
    if (!done) {
      out.error = done.error();
      return out;
    }
    out.sdk.take(took, cpu_seconds() - cpu0);
    out.curl.take(timed_shell(curl_command), 0);
  }
  return out;
}

// An emulator serving on `threads` threads with the bucket, the object of
// `file` as "obj" and an empty object "empty", and the SDK's clients of it.
struct Served {
  testing::Child process;
  std::string origin;  // http://127.0.0.1:PORT
  std::string host;    // the bucket's virtual host
  Client client;       // signed
  Client anonymous;    // signs nothing
};

std::expected<Served, std::string> serve(const std::filesystem::path& emulator_bin,
                                         const std::string& dir, const std::string& name,
                                         const std::string& file, int threads,
                                         platform::async::Runtime& runtime) {
  const auto port = testing::free_port();
  const std::string output = fmt::format("{}/{}.out", dir, name);
  Served out{.process = testing::Child(
                 {emulator_bin.string(), "--port", std::to_string(port), "--region", kRegion,
                  "--access-key", fmt::format("{}:{}", kAccessKey, kSecretKey), "--data-dir",
                  fmt::format("{}/{}", dir, name), "--threads", std::to_string(threads)},
                 output)};
  if (!testing::wait_for_port(port, out.process))
    return std::unexpected(fmt::format("the emulator {} did not start", emulator_bin.string()));
  // The baselines go unsigned: a bucket open to everyone, addressed by Host.
  out.origin = fmt::format("http://127.0.0.1:{}", port);
  out.host = fmt::format("{}.localhost:{}", kBucket, port);
  // wrk reads the body a HEAD answer announces, so the HEAD rate is taken on
  // an empty object.
  if (!shell(fmt::format("curl -sf -X POST '{}/_emulator/buckets?name={}&acl=public-read-write'",
                         out.origin, kBucket)) ||
      !shell(fmt::format("curl -sf -o /dev/null -X PUT -H 'Host: {}' -T {} {}/obj", out.host, file,
                         out.origin)) ||
      !shell(fmt::format("curl -sf -o /dev/null -X PUT -H 'Host: {}' --data-binary '' {}/empty",
                         out.host, out.origin)))
    return std::unexpected(
        fmt::format("cannot prepare the bucket: {}", testing::read_file(output)));
  auto config = orv_kiv_sdk::config::default_client_config();
  if (auto r = orv_kiv_sdk::config::resolve_endpoint(
          config, fmt::format("http://localhost:{}", port), kRegion);
      !r)
    return std::unexpected("endpoint: " + r.error().format_message());
  config.enable_crc = true;
  config.max_retry_count = 0;
  config.dns_cache_async_refresh = false;
  // Without keys the client signs nothing: the emulator then does for the
  // SDK's HEAD exactly the work it does for wrk's.
  auto made = kiv::create_client(
      config, orv_kiv_sdk::asynchronous::Credentials{kAccessKey, kSecretKey, ""}, runtime);
  auto made_anonymous =
      kiv::create_client(config, orv_kiv_sdk::asynchronous::Credentials{"", "", ""}, runtime);
  if (!made || !made_anonymous)
    return std::unexpected("client: " + (made ? made_anonymous : made).error().format_message());
  out.client = *made;
  out.anonymous = *made_anonymous;
  return out;
}

// Rounds of the signed and the unsigned client against one emulator, one
// after the other, the order swapped every round so that neither always runs
// on a warmer machine.
struct HeadRounds {
  Rate signed_rate, unsigned_rate;  // the faster round of each
  // The CPU per request of each client, the lowest of its rounds (a busy
  // machine only adds to it).
  double signed_cpu_us = 0, unsigned_cpu_us = 0;
  // The signed/unsigned CPU ratio of each round: its two halves ran next to
  // each other, under the same load from the rest of the machine.
  std::vector<double> round_ratios;

  double lowest_cpu_ratio() const {
    return unsigned_cpu_us > 0 ? signed_cpu_us / unsigned_cpu_us : 0.0;
  }
  double median_round_ratio() const {
    if (round_ratios.empty()) return 0.0;
    std::vector<double> sorted = round_ratios;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  }
};

HeadRounds head_rounds(platform::async::Runtime& runtime, const Served& served, int rounds,
                       std::chrono::seconds seconds) {
  HeadRounds out;
  const auto lowest = [](double held, const Rate& round) {
    if (round.cpu_us_per_request <= 0) return held;  // a failed round
    return held == 0 ? round.cpu_us_per_request : std::min(held, round.cpu_us_per_request);
  };
  for (int round = 0; round < rounds; ++round) {
    Rate signed_round, unsigned_round;
    if (round % 2 == 0) {
      signed_round = sdk_head_rate(runtime, served.client, seconds);
      unsigned_round = sdk_head_rate(runtime, served.anonymous, seconds);
    } else {
      unsigned_round = sdk_head_rate(runtime, served.anonymous, seconds);
      signed_round = sdk_head_rate(runtime, served.client, seconds);
    }
    out.signed_rate = faster(out.signed_rate, signed_round);
    out.unsigned_rate = faster(out.unsigned_rate, unsigned_round);
    out.signed_cpu_us = lowest(out.signed_cpu_us, signed_round);
    out.unsigned_cpu_us = lowest(out.unsigned_cpu_us, unsigned_round);
    if (signed_round.cpu_us_per_request > 0 && unsigned_round.cpu_us_per_request > 0) {
      out.round_ratios.push_back(signed_round.cpu_us_per_request /
                                 unsigned_round.cpu_us_per_request);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path emulator_bin;
  if (argc > 1) {
    emulator_bin = argv[1];
  } else {
    emulator_bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                   "emulator" / "kiv-emulator";
  }
  if (::access(emulator_bin.c_str(), X_OK) != 0) {
    fmt::print("no emulator binary at {} (build the kiv-emulator target)\n", emulator_bin.string());
    return 1;
  }
  const std::uint64_t size_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::uint64_t size = size_mib << 20;
  const std::string lines = argc > 3 ? argv[3] : "get,put,head,latency";
  const auto wanted = [&](std::string_view line) {
    return ("," + lines + ",").find(fmt::format(",{},", line)) != std::string::npos;
  };
  const double gib = static_cast<double>(size) / (1ull << 30);
  bench::WorkDir work("kiv-sdk-bench");
  if (work.path.empty()) {
    fmt::print("cannot make a work folder in /dev/shm\n");
    return 1;
  }
  const std::string dir = work.path.string();
  const std::string file = dir + "/object.bin";
  if (!shell(fmt::format("head -c {} /dev/urandom > {}", size, file))) {
    fmt::print("cannot write {}\n", file);
    return 1;
  }

  const std::size_t workers = 4;
  platform::async::Runtime runtime(platform::async::RuntimeOptions{.worker_threads = workers});
  // One serving thread for the lines against curl and wrk, as they were
  // always measured.
  auto served = serve(emulator_bin, dir, "data", file, 1, runtime);
  if (!served) {
    fmt::print("{}\n", served.error());
    return 1;
  }
  const std::string& origin = served->origin;
  const std::string& host = served->host;
  const Client client = served->client;
  const Client anonymous = served->anonymous;

  fmt::print("object {} MiB, CRC-64 on, {} runtime workers, emulator {}\n", size_mib, workers,
             emulator_bin.string());

  // GET: one task, so one connection; interleaved with curl, the fastest round of each.
  if (wanted("get")) {
    Best sdk_get_best, raw_get_best, curl_get_best;
    for (int round = 0; round < kRounds; ++round) {
      const auto raw_start = Clock::now();
      auto raw = runtime.block_on(raw_get(client, origin + "/obj", host));
      if (raw && *raw == size) raw_get_best.take(seconds_since(raw_start), 0);
      const double cpu0 = cpu_seconds();
      const auto start = Clock::now();
      auto got = runtime.block_on(sdk_get(client, "obj"));
      const double took = seconds_since(start);
      if (!got || *got != size) {
        fmt::print("SDK GET failed: {}\n", got ? fmt::format("{} bytes", *got) : got.error());
        return 1;
      }
      sdk_get_best.take(took, cpu_seconds() - cpu0);
      curl_get_best.take(
          timed_shell(fmt::format("curl -sf -o /dev/null -H 'Host: {}' {}/obj", host, origin)), 0);
    }
    const long rss_after_get = peak_rss_mib();
    fmt::print(
        "GET {} MiB, 1 connection: SDK {:.3f} s ({:.0f} MiB/s), curl {:.3f} s ({:.0f} MiB/s); "
        "ratio curl/SDK time {:.2f} (goal >= 0.9); SDK CPU {:.2f} s/GiB; peak RSS {} MiB\n",
        size_mib, sdk_get_best.seconds, size_mib / sdk_get_best.seconds, curl_get_best.seconds,
        size_mib / curl_get_best.seconds, curl_get_best.seconds / sdk_get_best.seconds,
        sdk_get_best.cpu / gib, rss_after_get);
    fmt::print(
        "GET {} MiB on the SDK's HTTP client alone: {:.3f} s ({:.0f} MiB/s); ratio curl/it "
        "{:.2f}\n",
        size_mib, raw_get_best.seconds, size_mib / raw_get_best.seconds,
        curl_get_best.seconds / raw_get_best.seconds);
  }

  const std::string curl_put = fmt::format(
      "curl -sf -o /dev/null -X PUT -H 'Host: {}' -T {} {}/put-curl", host, file, origin);
  const auto print_put = [&](const char* what, const PutRounds& r, const std::string& rss) {
    fmt::print(
        "PUT {} MiB {}, 1 connection: SDK {:.3f} s ({:.0f} MiB/s), curl -T {:.3f} s ({:.0f} "
        "MiB/s); ratio curl/SDK time {:.2f} (goal >= 0.9); SDK CPU {:.2f} s/GiB; peak RSS {}\n",
        size_mib, what, r.sdk.seconds, size_mib / r.sdk.seconds, r.curl.seconds,
        size_mib / r.curl.seconds, r.curl.seconds / r.sdk.seconds, r.sdk.cpu / gib, rss);
  };

  // PUT from the file first: its peak RSS is not hidden by the buffer's.
  if (wanted("put")) {
    const auto from_file = put_rounds(
        [&] { return runtime.block_on(sdk_put_file(client, "put-sdk-file", file)); }, curl_put);
    if (!from_file.error.empty()) {
      fmt::print("SDK PUT from file failed: {}\n", from_file.error);
      return 1;
    }
    print_put("from file", from_file, fmt::format("{} MiB", peak_rss_mib()));

    // PUT from one buffer of the file's bytes, shared by every round.
    std::vector<platform::bytes::Bytes> chunks;
    {
      std::ifstream in(file, std::ios::binary);
      std::vector<std::uint8_t> data(size);
      in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
      chunks.push_back(platform::bytes::Bytes::from_vector(std::move(data)));
    }
    const auto from_buffer =
        put_rounds([&] { return runtime.block_on(sdk_put(client, "put-sdk", chunks)); }, curl_put);
    if (!from_buffer.error.empty()) {
      fmt::print("SDK PUT from buffer failed: {}\n", from_buffer.error);
      return 1;
    }
    print_put("from one buffer", from_buffer,
              fmt::format("{} MiB, {} MiB of it the source buffer", peak_rss_mib(), size_mib));
    chunks.clear();
  }

  // An emulator on 8 threads of its own, for the lines whose figures must not
  // wait on one serving thread; started once, for the first line that needs it.
  std::optional<Served> wide_served;
  const auto wide = [&]() -> Served* {
    if (wide_served) return &*wide_served;
    auto made = serve(emulator_bin, dir, "data-8-threads", file, 8, runtime);
    if (!made) {
      fmt::print("{}\n", made.error());
      return nullptr;
    }
    return &wide_served.emplace(std::move(*made));
  };

  // HEAD: 16 tasks over the runtime's shards against wrk with as many
  // threads and 16 connections, on the same (empty) object.
  if (wanted("head")) {
    const HeadRounds one = head_rounds(runtime, *served, 2, std::chrono::seconds(kHeadSeconds));
    double wrk_head = 0;
    for (int round = 0; round < 2; ++round) {
      wrk_head = std::max(wrk_head, bench::wrk_head_rate(origin + "/empty", host, dir, workers,
                                                         kHeadTasks, kHeadSeconds));
    }
    const auto ratio = [&](double rate) { return wrk_head > 0 ? rate / wrk_head : 0.0; };
    fmt::print(
        "HEAD, {} concurrent ({} tasks on {} shards; wrk {} threads, {} connections): SDK unsigned "
        "{:.0f} requests/s ({:.1f} us CPU each), SDK signed {:.0f} requests/s ({:.1f} us CPU "
        "each), "
        "wrk (unsigned) {:.0f} requests/s; ratio SDK/wrk unsigned {:.2f} (goal >= 0.6), signed "
        "{:.2f}; ratio SDK CPU per request signed/unsigned {:.2f} (the emulator's signature check "
        "slows its one serving thread, and a slower rate costs the client more per request)\n",
        kHeadTasks, kHeadTasks, workers, workers, kHeadTasks, one.unsigned_rate.per_second,
        one.unsigned_rate.cpu_us_per_request, one.signed_rate.per_second,
        one.signed_rate.cpu_us_per_request, wrk_head, ratio(one.unsigned_rate.per_second),
        ratio(one.signed_rate.per_second), one.lowest_cpu_ratio());
    // The client's own cost of signing, against an emulator that keeps up
    // with both clients alike, in short rounds: the rest of the machine
    // changes its load over seconds, and each round's two halves share it.
    Served* eight = wide();
    if (eight == nullptr) return 1;
    const HeadRounds many = head_rounds(runtime, *eight, kCpuRounds, std::chrono::seconds(2));
    fmt::print(
        "HEAD, {} concurrent, emulator on 8 threads, {} rounds of 2 s each: SDK unsigned {:.0f} "
        "requests/s (lowest {:.1f} us CPU each), SDK signed {:.0f} requests/s (lowest {:.1f} us "
        "CPU each); ratio SDK CPU per request signed/unsigned, median of the rounds {:.2f} (goal "
        "<= 1.1; of the lowest {:.2f}; rounds {:.2f})\n",
        kHeadTasks, kCpuRounds, many.unsigned_rate.per_second, many.unsigned_cpu_us,
        many.signed_rate.per_second, many.signed_cpu_us, many.median_round_ratio(),
        many.lowest_cpu_ratio(), fmt::join(many.round_ratios, " "));
  }
  // HEAD latency while a PUT from the file runs on the same shards: the file's
  // reads go to the blocking pool, so they must not hold up the HEADs.
  if (wanted("latency")) {
    // On 8 serving threads the HEADs wait on the client's shards, not on one
    // serving thread that the PUT keeps busy.
    Served* wide_one = wide();
    if (wide_one == nullptr) return 1;
    Served& eight = *wide_one;
    Latency with_put, without_put;
    double put_seconds = 0;
    std::string put_error;
    for (int round = 0; round < 2; ++round) {
      const Latency loaded = head_latency_during(runtime, eight.client, [&] {
        const auto start = Clock::now();
        auto done = runtime.block_on(sdk_put_file(eight.client, "put-during-head", file));
        put_seconds = seconds_since(start);
        if (!done) put_error = done.error();
      });
      const Latency idle = head_latency_during(runtime, eight.client, [&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(put_seconds));
      });
      if (round == 0 || loaded.mean_us < with_put.mean_us) with_put = loaded;
      if (round == 0 || idle.mean_us < without_put.mean_us) without_put = idle;
    }
    if (!put_error.empty()) fmt::print("SDK PUT during HEAD failed: {}\n", put_error);
    fmt::print(
        "HEAD latency, {} tasks on {} shards, during a {} MiB PUT from file ({:.3f} s): mean "
        "{:.0f} "
        "us, p50 {:.0f} us, p99 {:.0f} us ({} requests); without the PUT: mean {:.0f} us, p50 "
        "{:.0f} us, p99 {:.0f} us ({} requests); ratio mean with/without {:.2f} (goal <= 1.5)\n",
        kHeadTasks, workers, size_mib, put_seconds, with_put.mean_us, with_put.p50_us,
        with_put.p99_us, with_put.count, without_put.mean_us, without_put.p50_us,
        without_put.p99_us, without_put.count,
        without_put.mean_us > 0 ? with_put.mean_us / without_put.mean_us : 0.0);
  }
  if (wide_served) {
    runtime.block_on(kiv::shutdown(wide_served->anonymous));
    runtime.block_on(kiv::shutdown(wide_served->client));
  }
  fmt::print("peak RSS {} MiB\n", peak_rss_mib());
  runtime.block_on(kiv::shutdown(anonymous));
  runtime.block_on(kiv::shutdown(client));
  return 0;
}
