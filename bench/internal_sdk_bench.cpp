// The internal object-store SDK end to end against curl and wrk on the same
// kiv-internal-emulator --threads 8, in one run: a large GET (whole object,
// CRC-64 checked) and a large put (from a local file and from one buffer) over
// one connection, best of several interleaved rounds, and the HEAD rate of 16
// concurrent tasks, with the SDK/baseline ratios.
// usage: internal_sdk_bench [EMULATOR_BINARY [SIZE_MIB]]; the default binary
// is the build's emulator/internal/kiv-internal-emulator.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "bench/transfer_support.h"
#include "kiv_sdk/kiv.h"
#include "platform/async/runtime.h"
#include "platform/http/testing_process.h"

namespace asio = boost::asio;
namespace testing = platform::http::testing;
using bench::Best;
using bench::cpu_seconds;
using bench::faster;
using bench::Rate;
using bench::seconds_since;
using bench::shell;
using bench::timed_shell;
using Clock = std::chrono::steady_clock;
using kiv_sdk::InternalKivClient;

namespace {

// Rounds of the large transfers; the HEAD part has its own count of two in main.
constexpr int kRounds = 3;
// Also handed to wrk as its number of connections, so both sides keep the same number of requests
// in flight.
constexpr int kHeadTasks = 16;
constexpr int kHeadSeconds = 5;
constexpr const char* kBucket = "bench";
constexpr const char* kRegion = "cn-local-1";
using Outcome = std::expected<std::uint64_t, std::string>;

// Builds a client for the emulator on the given local port. `runtime` is a plain pointer that the
// client keeps using, so the runtime must outlive the client; main declares it first, and it is
// therefore destroyed last. Default credentials give the unsigned client.
asio::awaitable<KivResult<std::shared_ptr<InternalKivClient>>> make_client(
    std::uint16_t port, platform::async::Runtime* runtime, kiv_sdk::CredentialSource credentials) {
  kiv_sdk::config::ClientConfig config;
  config.endpoint = fmt::format("127.0.0.1:{}", port);
  config.region = kRegion;
  config.enable_crc = true;
  // No retries: a failed request shows up as an error and does not hide as extra time in a
  // measurement.
  config.max_retry_count = 0;
  // Ten minutes, long enough for a large object in one request.
  config.request_timeout_ms = 600'000;
  // The transport and the client hold the same immutable configuration.
  auto shared = std::make_shared<const kiv_sdk::config::ClientConfig>(config);
  // The callback answers every name with no value.
  auto transport = co_await kiv_sdk::transport::Transport::create(
      shared, kBucket, [](std::string_view) { return std::optional<std::string>(); });
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  InternalKivClient::Parts parts{.bucket = kBucket, .transport = *transport, .config = shared};
  parts.credentials = std::move(credentials);
  parts.runtime = runtime;
  co_return std::make_shared<InternalKivClient>(std::move(parts));
}

// Downloads the object and returns the number of body bytes, which main checks against the object
// size. The body has to be drained: the time to be measured is that of the whole transfer, not
// only of the response head.
asio::awaitable<Outcome> sdk_get(std::shared_ptr<InternalKivClient> client) {
  kiv_sdk::GetObjectInput input;
  input.key = "obj";
  auto output = co_await client->get_object(input);
  // Outcome carries errors as text, so the SDK's error is formatted here, while it is still at
  // hand.
  if (!output) co_return std::unexpected(output.error().format_message());
  co_return co_await bench::drained_size(*output->content);
}

// On success the value is the CRC-64 from the answer, not a size, so main passes no expected count
// for puts. Both SDK puts and curl write the same key, so repeated rounds replace one object and
// do not pile up in the emulator's memory.
asio::awaitable<Outcome> sdk_put_file(std::shared_ptr<InternalKivClient> client, std::string path) {
  kiv_sdk::PutObjectFromFileInput input;
  input.key = "upload";
  input.file_path = std::move(path);
  auto output = co_await client->put_object_from_file(input);
  if (!output) co_return std::unexpected(output.error().format_message());
  co_return output->hash_crc64ecma;
}

asio::awaitable<Outcome> sdk_put_buffer(std::shared_ptr<InternalKivClient> client,
                                        platform::bytes::Bytes data) {
  kiv_sdk::PutObjectFromBufferInput input;
  input.key = "upload";
  // The whole object goes in as a list with a single chunk.
  input.chunks = std::vector<platform::bytes::Bytes>{std::move(data)};
  auto output = co_await client->put_object_from_buffer(input);
  if (!output) co_return std::unexpected(output.error().format_message());
  co_return output->hash_crc64ecma;
}

// HEAD requests until the deadline; the count of successes, or the first error.
asio::awaitable<Outcome> head_loop(std::shared_ptr<InternalKivClient> client,
                                   Clock::time_point until) {
  // Built once outside the loop, so the loop measures requests and not the set-up of their input.
  kiv_sdk::HeadObjectInput input;
  input.key = "empty";
  std::uint64_t done = 0;
  // The deadline is tested only between requests. One already under way is completed and counted,
  // so a task can end slightly after it.
  while (Clock::now() < until) {
    auto output = co_await client->head_object(input);
    if (!output) co_return std::unexpected(output.error().format_message());
    ++done;
  }
  co_return done;
}

// Starts kHeadTasks loops that share one deadline, then waits for them and turns their counts into
// a rate. The CPU time and the clock are read before the first spawn, so the cost of starting the
// tasks is included.
Rate sdk_head_rate(platform::async::Runtime& runtime,
                   const std::shared_ptr<InternalKivClient>& client) {
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(kHeadSeconds);
  std::vector<platform::async::JoinHandle<Outcome>> tasks;
  for (int i = 0; i < kHeadTasks; ++i)
    tasks.push_back(runtime.spawn_spread(head_loop(client, until)));
  return bench::joined_rate(tasks, start, cpu0);
}

// Prints one line for a transfer of `gib` GiB. The ratio is curl's time over the SDK's: 0.90 s for
// curl against 1.00 s for the SDK gives 0.90, just at the goal. CPU time is shown for the SDK
// only, as the curl figures are recorded with 0.
void report(const char* what, double gib, const Best& sdk, const Best& curl) {
  fmt::print(
      "{:<18} sdk {:7.3f} s ({:6.2f} GiB/s, {:5.2f} CPU s/GiB)   curl {:7.3f} s ({:6.2f} GiB/s)   "
      "ratio {:.2f} (goal >= 0.9)\n",
      what, sdk.seconds, gib / sdk.seconds, sdk.cpu / gib, curl.seconds, gib / curl.seconds,
      curl.seconds / sdk.seconds);
}

// Runs `task` on the runtime and reports a failure or a wrong count.
void expect(platform::async::Runtime& runtime, asio::awaitable<Outcome> task, const char* what,
            std::optional<std::uint64_t> want = std::nullopt) {
  // Blocks until the task is done, so the caller can time the call from outside. A failure or
  // mismatch is printed and the benchmark goes on; without `want` any success is accepted.
  auto got = runtime.block_on(std::move(task));
  if (!got) {
    fmt::print("sdk {} failed: {}\n", what, got.error());
  } else if (want && *got != *want) {
    fmt::print("sdk {}: {} instead of {}\n", what, *got, *want);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The directory of this binary. The default emulator is looked up from its parent, so
  // build/bench/x leads to build/emulator/internal.
  const std::filesystem::path self = std::filesystem::absolute(argv[0]).parent_path();
  const std::string emulator_bin =
      argc > 1 ? argv[1]
               : (self.parent_path() / "emulator" / "internal" / "kiv-internal-emulator").string();
  const std::uint64_t size_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  // Shifting by 20 turns MiB into bytes: the default 1024 becomes 1073741824, and `gib` is then
  // 1.0.
  const std::uint64_t size = size_mib << 20;
  const double gib = static_cast<double>(size) / (1ull << 30);
  bench::WorkDir work("kiv-internal-sdk-bench");
  if (work.path.empty()) return 1;
  const std::string dir = work.path.string();
  const std::string file = dir + "/object.bin";
  // Random content, written before any measurement; the same file is stored as the GET object and
  // is the source of the file uploads.
  if (!shell(fmt::format("head -c {} /dev/urandom > {}", size, file))) return 1;

  const auto port = testing::free_port();
  // Object data lives in the emulator's memory: room for the object, the
  // upload and a little more.
  testing::Child emulator(
      {emulator_bin, "--port", std::to_string(port), "--threads", "8", "--region", kRegion,
       "--bucket", kBucket, "--access-key", "AK:SK", "--allow-anonymous", "--max-object-size",
       std::to_string(size + (1u << 20)), "--max-memory", std::to_string(3 * size + (64u << 20))},
      dir + "/emulator.out");
  // Storing the objects below needs a listening emulator, so this wait must come first.
  if (!testing::wait_for_port(port, emulator)) {
    fmt::print("the emulator {} did not start\n", emulator_bin);
    return 1;
  }
  const std::string origin = fmt::format("http://127.0.0.1:{}/{}", port, kBucket);
  // wrk reads the body a HEAD answer announces, so the HEAD rate is taken on
  // an empty object.
  if (!shell(fmt::format("curl -sf -o /dev/null -X PUT -T {} {}/obj", file, origin)) ||
      !shell(fmt::format("curl -sf -o /dev/null -X PUT --data-binary '' {}/empty", origin))) {
    // The emulator's own output is shown, since curl runs silently here.
    fmt::print("cannot store the objects: {}\n", testing::read_file(dir + "/emulator.out"));
    return 1;
  }

  // Used for the SDK's runtime and again as wrk's thread count, so both load generators get the
  // same number of threads.
  const std::size_t workers = 4;
  platform::async::Runtime runtime({.worker_threads = workers});
  using Kind = kiv_sdk::CredentialSource::Kind;
  auto made = runtime.block_on(make_client(
      port, &runtime, {.kind = Kind::AccessKey, .access_key = "AK", .secret_key = "SK"}));
  // Without keys the client signs nothing: the emulator then does for the
  // SDK's HEAD exactly the work it does for wrk's.
  auto made_anonymous = runtime.block_on(make_client(port, &runtime, {}));
  if (!made || !made_anonymous) {
    // Shows the error of whichever client failed, and that of the signed one if both did.
    fmt::print("client: {}\n", (made ? made_anonymous : made).error().format_message());
    return 1;
  }
  const auto client = *made;

  // The object is read into memory ahead of the rounds, so the buffer put does no file reading
  // while it is timed.
  std::string buffer(size, '\0');
  std::ifstream(file, std::ios::binary).read(buffer.data(), static_cast<std::streamsize>(size));
  // The string is moved in to avoid a second copy of the object; the resulting buffer is reused by
  // every round.
  const auto shared = platform::bytes::Bytes::from_string(std::move(buffer));

  Best get_sdk, get_curl, put_file_sdk, put_buffer_sdk, put_curl;
  // SDK and curl alternate within a round, so a slow spell on the machine tends to hit both sides,
  // and the best of the rounds is kept for each.
  for (int round = 0; round < kRounds; ++round) {
    // CPU time and clock are sampled right before each SDK call and again right after it; both
    // variables are reset for every step.
    auto cpu = cpu_seconds();
    auto start = Clock::now();
    // Passing the size makes a short or overlong body visible instead of letting it pass as a fast
    // download.
    expect(runtime, sdk_get(client), "get", size);
    get_sdk.take(seconds_since(start), cpu_seconds() - cpu);
    get_curl.take(timed_shell(fmt::format("curl -sf -o /dev/null {}/obj", origin)), 0);

    cpu = cpu_seconds();
    start = Clock::now();
    expect(runtime, sdk_put_file(client, file), "put (file)");
    put_file_sdk.take(seconds_since(start), cpu_seconds() - cpu);

    cpu = cpu_seconds();
    start = Clock::now();
    expect(runtime, sdk_put_buffer(client, shared), "put (buffer)");
    put_buffer_sdk.take(seconds_since(start), cpu_seconds() - cpu);
    // One curl upload per round serves as the baseline for both SDK puts, from file and from
    // buffer.
    put_curl.take(
        timed_shell(fmt::format("curl -sf -o /dev/null -X PUT -T {} {}/upload", file, origin)), 0);
  }

  Rate signed_head, anonymous_head;
  double wrk_head = 0;
  // Two rounds of three measurements of 5 seconds each, so this part takes about 30 seconds.
  for (int round = 0; round < 2; ++round) {
    signed_head = faster(signed_head, sdk_head_rate(runtime, client));
    anonymous_head = faster(anonymous_head, sdk_head_rate(runtime, *made_anonymous));
    wrk_head = std::max(wrk_head, bench::wrk_head_rate(origin + "/empty", "", dir, workers,
                                                       kHeadTasks, kHeadSeconds));
  }
  // A wrk rate of zero gives a ratio of 0 and avoids a division by zero.
  const auto ratio = [&](double rate) { return wrk_head > 0 ? rate / wrk_head : 0.0; };

  fmt::print(
      "internal SDK vs curl, {} MiB, CRC-64 on, best of {} rounds, {} runtime workers, "
      "kiv-internal-emulator --threads 8\n",
      size_mib, kRounds, workers);
  report("GET", gib, get_sdk, get_curl);
  report("put from file", gib, put_file_sdk, put_curl);
  report("put from buffer", gib, put_buffer_sdk, put_curl);
  fmt::print(
      "HEAD, {} concurrent ({} tasks on {} shards; wrk {} threads, {} connections, {} s): SDK "
      "unsigned "
      "{:.0f} requests/s ({:.1f} us CPU each), SDK signed {:.0f} requests/s ({:.1f} us CPU each), "
      "wrk (unsigned) {:.0f} requests/s; ratio SDK/wrk unsigned {:.2f}, signed {:.2f} (goal >= "
      "0.6)\n",
      kHeadTasks, kHeadTasks, workers, workers, kHeadTasks, kHeadSeconds, anonymous_head.per_second,
      anonymous_head.cpu_us_per_request, signed_head.per_second, signed_head.cpu_us_per_request,
      wrk_head, ratio(anonymous_head.per_second), ratio(signed_head.per_second));
  fmt::print("peak RSS {} MiB (the put buffer holds {} MiB)\n", bench::peak_rss_mib(), size_mib);
  return 0;
}
