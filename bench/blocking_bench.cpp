// The blocking pool's round trip: one job after another from one task, each
// awaited before the next is handed over (as a positional write does per
// chunk), from a worker's task and from a block_on task on the caller's own
// context; once with an empty job, once with a 64 KiB pwrite into a file in
// /dev/shm, and the same pwrite made inline for the floor.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "platform/async/runtime.h"

namespace asio = boost::asio;
using platform::async::Runtime;

namespace {

constexpr std::size_t kWriteBytes = 65536;
constexpr std::int64_t kJobsPerRun = 256;

// A private scratch file, removed with the fixture.
struct Scratch {
  std::string path = "/dev/shm/kiv-blocking-bench-" + std::to_string(::getpid());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kWriteBytes, 0x5a);
  ~Scratch() {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
  }
  bool write_at(std::int64_t index) const {
    const auto at = static_cast<off_t>((index % 4096) * static_cast<std::int64_t>(kWriteBytes));
    return ::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
  }
};

asio::awaitable<std::int64_t> round_trips(Runtime* runtime, const Scratch* scratch) {
  std::int64_t ok = 0;
  for (std::int64_t i = 0; i < kJobsPerRun; ++i) {
    auto done = co_await runtime->blocking([scratch, i] { return !scratch || scratch->write_at(i); });
    if (done && *done) ++ok;
  }
  co_return ok;
}

void run(benchmark::State& state, bool on_worker, bool write) {
  Runtime runtime(platform::async::RuntimeOptions{.worker_threads = 8});
  const Scratch scratch;
  const Scratch* job_file = write ? &scratch : nullptr;
  for (auto _ : state) {
    std::int64_t ok = 0;
    if (on_worker) {
      auto joined = runtime.spawn(round_trips(&runtime, job_file)).join_blocking();
      ok = joined ? *joined : 0;
    } else {
      ok = runtime.block_on(round_trips(&runtime, job_file));
    }
    if (ok != kJobsPerRun) state.SkipWithError("a job failed");
  }
  state.SetItemsProcessed(state.iterations() * kJobsPerRun);
}

void BM_BlockingFromWorker(benchmark::State& state) { run(state, true, false); }
void BM_BlockingFromBlockOn(benchmark::State& state) { run(state, false, false); }
void BM_BlockingWriteFromWorker(benchmark::State& state) { run(state, true, true); }
void BM_BlockingWriteFromBlockOn(benchmark::State& state) { run(state, false, true); }

void BM_InlineWrite(benchmark::State& state) {
  const Scratch scratch;
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(scratch.write_at(i++));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BlockingFromWorker)->UseRealTime();
BENCHMARK(BM_BlockingFromBlockOn)->UseRealTime();
BENCHMARK(BM_BlockingWriteFromWorker)->UseRealTime();
BENCHMARK(BM_BlockingWriteFromBlockOn)->UseRealTime();
BENCHMARK(BM_InlineWrite)->UseRealTime();

BENCHMARK_MAIN();
