// The file-space SDK end to end against curl on the same kiv-pel-emulator, in
// one run: a large GET (whole file, CRC-64 checked) and a large put (from a
// local file and from one buffer) over one connection, best of several
// interleaved rounds, with the SDK/curl throughput ratios.
// usage: pel_bench [EMULATOR_BINARY [SIZE_MIB]]; the default binary is the
// build's emulator/pel/kiv-pel-emulator.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "bench/transfer_support.h"
#include "orv_pel_sdk/client/pel_client.h"
#include "platform/async/runtime.h"
#include "platform/http/testing_process.h"

namespace asio = boost::asio;
namespace testing = platform::http::testing;
using Clock = std::chrono::steady_clock;
using bench::Best;
using bench::cpu_seconds;
using bench::seconds_since;
using bench::timed_shell;
using orv_pel_sdk::PelClient;

namespace {

constexpr int kRounds = 3;

// The client is taken by value so that the coroutine frame keeps it alive across the suspensions.
asio::awaitable<std::expected<std::uint64_t, std::string>> sdk_get(
    std::shared_ptr<PelClient> client) {
  // A named input: g++ 12 destroys a braced temporary inside co_await twice.
  orv_pel_sdk::GetFileInput input{"bench", "space", "object.bin"};
  auto output = co_await client->get_file(std::move(input));
  if (!output) co_return std::unexpected(output.error().to_string());
  // The body is read to its end here, inside the caller's timed span; `output` stays in the frame
  // until the drain is done. The size goes back for main to compare.
  co_return co_await bench::drained_size(*output->body);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> sdk_put(
    std::shared_ptr<PelClient> client, orv_pel_sdk::UploadBody body) {
  orv_pel_sdk::PutFileInput input;
  input.instance_id = "bench";
  input.space_id = "space";
  input.file_path = "upload.bin";
  input.body = std::move(body);
  auto output = co_await client->put_file(std::move(input));
  if (!output) co_return std::unexpected(output.error().to_string());
  co_return static_cast<std::uint64_t>(output->size);
}

// The ratio is curl's time over the SDK's, so above 1 the SDK is the faster. For 1 GiB in 0.5 s
// against 0.4 s it prints 2.00 and 2.50 GiB/s and a ratio of 0.80. Curl's CPU is not shown.
void report(const char* what, double gib, const Best& sdk, const Best& curl) {
  fmt::print(
      "{:<18} sdk {:7.3f} s ({:6.2f} GiB/s, {:5.2f} CPU s/GiB)   curl {:7.3f} s ({:6.2f} GiB/s)   "
      "ratio {:.2f}\n",
      what, sdk.seconds, gib / sdk.seconds, sdk.cpu / gib, curl.seconds, gib / curl.seconds,
      curl.seconds / sdk.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  // The default emulator is found from this binary's own folder: build/bench/pel_bench leads to
  // build/emulator/pel/kiv-pel-emulator.
  const std::filesystem::path self = std::filesystem::absolute(argv[0]).parent_path();
  const std::string emulator_bin =
      argc > 1 ? argv[1] : (self.parent_path() / "emulator" / "pel" / "kiv-pel-emulator").string();
  const std::uint64_t size_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824, which makes `gib` 1.0.
  const std::uint64_t size = size_mib << 20;
  const double gib = static_cast<double>(size) / (1ull << 30);
  bench::WorkDir work("kiv-pel-bench");
  if (work.path.empty()) return 1;
  const std::string dir = work.path.string();
  const std::string file = dir + "/object.bin";
  // This one file is the object both GETs fetch, the source of the file puts and the content of
  // the put buffer.
  if (!bench::shell(fmt::format("head -c {} /dev/urandom > {}", size, file))) return 1;

  const auto port = testing::free_port();
  testing::Child emulator(
      {emulator_bin, "--port", std::to_string(port), "--threads", "8", "--no-auth"},
      dir + "/emulator.out");
  // Nothing may be sent before the port answers; the first request is the curl upload below.
  if (!testing::wait_for_port(port, emulator)) {
    fmt::print("the emulator {} did not start\n", emulator_bin);
    return 1;
  }
  // The instance, space and file names in these URLs must match those in sdk_get and sdk_put, or
  // the two sides would work on different objects.
  const std::string url =
      fmt::format("http://127.0.0.1:{}/v1/instances/bench/spaces/space/files", port);
  // With -f curl exits with an error on an HTTP failure status, so a refused upload stops the run
  // here.
  if (!bench::shell(fmt::format("curl -sf -o /dev/null -T {} {}/object.bin", file, url))) {
    fmt::print("cannot store the object\n");
    return 1;
  }

  // Declared before the client, which is built with its address: locals are destroyed in reverse
  // order, so `client` goes first.
  platform::async::Runtime runtime({.worker_threads = 4});
  orv_pel_sdk::PelConfig config;
  config.endpoint = fmt::format("http://127.0.0.1:{}", port);
  config.request_timeout = std::chrono::minutes(10);
  auto client = PelClient::build(
      config, orv_pel_sdk::credential::StaticCredentials{"ak", "sk", std::nullopt}, &runtime);
  if (!client) return 1;

  // The buffer is filled before any clock starts, so reading the file is no part of the buffer
  // put's time.
  std::string buffer(size, '\0');
  std::ifstream(file, std::ios::binary).read(buffer.data(), static_cast<std::streamsize>(size));
  const auto shared = orv_pel_sdk::Bytes::from_string(std::move(buffer));

  // `put_curl` is the one baseline for both SDK puts.
  Best get_sdk, get_curl, put_file_sdk, put_buffer_sdk, put_curl;
  for (int round = 0; round < kRounds; ++round) {
    auto cpu = cpu_seconds();
    auto start = Clock::now();
    auto got = runtime.block_on(sdk_get(*client));
    // A transfer that succeeds with the wrong size has no error to print, hence the word "short".
    if (!got || *got != size) fmt::print("sdk get failed: {}\n", got ? "short" : got.error());
    get_sdk.take(seconds_since(start), cpu_seconds() - cpu);
    // The 0 stands in the CPU place because curl runs as a process of its own and report prints no
    // CPU for it.
    get_curl.take(timed_shell(fmt::format("curl -sf -o /dev/null {}/object.bin", url)), 0);

    cpu = cpu_seconds();
    start = Clock::now();
    auto put = runtime.block_on(
        sdk_put(*client, orv_pel_sdk::UploadBody{orv_pel_sdk::UploadBody::File{file}}));
    if (!put) fmt::print("sdk put (file) failed: {}\n", put.error());
    put_file_sdk.take(seconds_since(start), cpu_seconds() - cpu);

    cpu = cpu_seconds();
    start = Clock::now();
    // `shared` is const and not moved from, so every round can send the same bytes.
    put = runtime.block_on(sdk_put(*client, orv_pel_sdk::UploadBody{shared}));
    if (!put) fmt::print("sdk put (buffer) failed: {}\n", put.error());
    put_buffer_sdk.take(seconds_since(start), cpu_seconds() - cpu);
    put_curl.take(timed_shell(fmt::format("curl -sf -o /dev/null -T {} {}/upload.bin", file, url)),
                  0);
  }
  fmt::print("file-space SDK vs curl, {} MiB, best of {} rounds, kiv-pel-emulator --threads 8\n",
             size_mib, kRounds);
  report("GET", gib, get_sdk, get_curl);
  report("put from file", gib, put_file_sdk, put_curl);
  report("put from buffer", gib, put_buffer_sdk, put_curl);
  // The buffer is allocated before the first round, so the peak includes it even if the GET were
  // the largest step.
  fmt::print("peak RSS {} MiB (the put buffer holds {} MiB)\n", bench::peak_rss_mib(), size_mib);
  return 0;
}
