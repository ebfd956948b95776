// CRC-64 throughput of the streaming digest against the bare SIMD routine and
// a table-driven loop over the same 256 MiB, and the cost of one combine for
// lengths up to 5 GiB. Prints the ratios at the end of the run.
#include <benchmark/benchmark.h>
#include <isa-l.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/crc/crc64.h"

namespace {

// Shared by every pass below, so throughput is this size over the time of one pass: 256 MiB is
// 268435456 bytes, and gbps() in main relies on a benchmark iteration covering the whole buffer
// once.
constexpr std::size_t kBufferSize = std::size_t{256} << 20;
// 64 KiB divides 256 MiB evenly, so a chunked pass makes 4096 update calls.
constexpr std::size_t kChunk = std::size_t{64} << 10;

// The static local is filled on the first call and reused afterwards. Callers fetch it before they
// start timing, so generating the random bytes stays out of the figures.
const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kBufferSize);
    // A fixed seed gives the same bytes on every run.
    std::mt19937_64 gen(1);
    // Fills eight bytes per generator step. The size must stay a multiple of 8, or the last few
    // bytes would keep their initial zero.
    for (std::size_t i = 0; i + 8 <= v.size(); i += 8) {
      const std::uint64_t x = gen();
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&x), 8, v.data() + i);
    }
    return v;
  }();
  return data;
}

void BM_Crc64IsalRaw(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    // DoNotOptimize makes the result count as used; otherwise the compiler could drop a call whose
    // value nobody reads.
    benchmark::DoNotOptimize(crc64_ecma_refl(0, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Crc64Digest(benchmark::State& state) {
  const std::span<const std::uint8_t> data(buffer());
  for (auto _ : state) {
    // A fresh digest per iteration, so each one covers exactly one buffer and its set-up cost is
    // part of the figure.
    platform::crc::Crc64 digest;
    digest.update(data);
    benchmark::DoNotOptimize(digest.value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Crc64DigestChunked(benchmark::State& state) {
  const std::span<const std::uint8_t> data(buffer());
  for (auto _ : state) {
    platform::crc::Crc64 digest;
    for (std::size_t off = 0; off < data.size(); off += kChunk) {
      // The min trims a last short chunk, which the present sizes do not produce; it matters once
      // kChunk no longer divides the buffer.
      digest.update(data.subspan(off, std::min(kChunk, data.size() - off)));
    }
    benchmark::DoNotOptimize(digest.value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Crc64Table(benchmark::State& state) {
  const std::span<const std::uint8_t> data(buffer());
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::crc::crc64_portable(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

std::vector<std::uint64_t> combine_lengths() {
  std::mt19937_64 gen(2);
  // The bounds are inclusive, so zero is not drawn. The 64-bit literal is needed because 5 << 30
  // is 5368709120, more than 32 bits hold.
  std::uniform_int_distribution<std::uint64_t> len(1, std::uint64_t{5} << 30);
  // The count is tied to the mask 4095 in BM_Combine and has to remain a power of two.
  std::vector<std::uint64_t> v(4096);
  for (auto& x : v) x = len(gen);
  return v;
}

// The function under test is a template argument, so both combine variants run through the
// identical loop and see the same sequence of lengths.
template <std::uint64_t (*Combine)(std::uint64_t, std::uint64_t, std::uint64_t)>
void BM_Combine(benchmark::State& state) {
  const auto lengths = combine_lengths();
  std::uint64_t crc = 0x1234;
  std::size_t i = 0;
  for (auto _ : state) {
    // Each result is the next call's input, which chains the calls: the figure is the latency of
    // one combine, not the rate of overlapping ones. The mask wraps the index, so call 4096 uses
    // lengths[0] again.
    crc = Combine(crc, 0x9876, lengths[i++ & 4095]);
    benchmark::DoNotOptimize(crc);
  }
}

BENCHMARK(BM_Crc64IsalRaw)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Crc64Digest)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Crc64DigestChunked)->Unit(benchmark::kMillisecond)->Repetitions(5);
// A fixed count of 2 iterations in 2 repetitions bounds this one to four passes, 1 GiB in all,
// instead of letting the library choose how long to run.
BENCHMARK(BM_Crc64Table)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(2);
// Name() replaces the template spelling, and main looks the result up under exactly this string.
BENCHMARK(BM_Combine<platform::crc::crc64_combine>)->Name("BM_Crc64Combine")->Repetitions(3);
BENCHMARK(BM_Combine<platform::crc::crc64_combine_stepwise>)
    ->Name("BM_Crc64CombineStepwise")
    ->Repetitions(3);

// Keeps the fastest repetition of every benchmark (seconds per iteration):
// on a shared machine the minimum is the least disturbed figure.
class BestOfReporter : public benchmark::ConsoleReporter {
 public:
  BestOfReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // With repetitions the library also reports aggregates such as mean and standard deviation;
      // taking those into the minimum would spoil it. Runs without iterations would divide by zero
      // below.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double per_iter = run.real_accumulated_time / static_cast<double>(run.iterations);
      // The function name leaves out suffixes such as the repetition count, so all repetitions of
      // one benchmark share a key.
      const std::string name = run.run_name.function_name;
      // The first repetition inserts its time; later ones find the entry and only lower it.
      auto [it, inserted] = best.try_emplace(name, per_iter);
      if (!inserted) it->second = std::min(it->second, per_iter);
    }
  }

  std::map<std::string, double> best;
};

// Raw call and digests timed in turn, round after round, so that load from
// other processes hits all of them alike; the fastest round of each counts.
struct Interleaved {
  // Seconds. The huge start value loses to the first measured round.
  double raw = 1e9, digest = 1e9, chunked = 1e9;
};

Interleaved measure_interleaved(int rounds) {
  const std::span<const std::uint8_t> data(buffer());
  // Takes any callable, runs it once and returns the elapsed seconds on a clock that does not jump
  // with wall-time changes.
  const auto time = [](auto&& fn) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fn());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Interleaved best;
  for (int r = 0; r < rounds; ++r) {
    best.raw =
        std::min(best.raw, time([&] { return crc64_ecma_refl(0, data.data(), data.size()); }));
    best.digest = std::min(best.digest, time([&] {
                             platform::crc::Crc64 digest;
                             digest.update(data);
                             return digest.value();
                           }));
    best.chunked =
        std::min(best.chunked, time([&] {
                   platform::crc::Crc64 digest;
                   for (std::size_t off = 0; off < data.size(); off += kChunk) {
                     digest.update(data.subspan(off, std::min(kChunk, data.size() - off)));
                   }
                   return digest.value();
                 }));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Passed in place of the default reporter, it still prints the usual table and keeps the minima
  // that are read after the run.
  BestOfReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& b = reporter.best;
  const auto gbps = [](double seconds) { return static_cast<double>(kBufferSize) / seconds / 1e9; };
  // A --benchmark_filter on the command line can leave benchmarks out, and b.at() throws on a
  // missing name, so each lookup below is guarded by this.
  const auto has = [&](const char* name) { return b.count(name) != 0; };
  std::printf("\nCRC-64 over %zu MiB (fastest repetition)\n", kBufferSize >> 20);
  for (const char* name :
       {"BM_Crc64IsalRaw", "BM_Crc64Digest", "BM_Crc64DigestChunked", "BM_Crc64Table"}) {
    if (has(name)) std::printf("  %-24s %8.2f GB/s\n", name, gbps(b.at(name)));
  }
  if (has("BM_Crc64IsalRaw")) {
    // The map holds times, not speeds, so raw over digest is the digest's relative speed: 10.0 ms
    // raw against 10.5 ms digest prints 0.952.
    const double raw = b.at("BM_Crc64IsalRaw");
    if (has("BM_Crc64Digest")) {
      std::printf("ratio digest(one update) / raw ISA-L: %.3f (goal >= 0.95)\n",
                  raw / b.at("BM_Crc64Digest"));
    }
    if (has("BM_Crc64DigestChunked")) {
      std::printf("ratio digest(64 KiB updates) / raw ISA-L: %.3f (goal >= 0.95)\n",
                  raw / b.at("BM_Crc64DigestChunked"));
    }
    if (has("BM_Crc64Table")) {
      std::printf("ratio table-driven / raw ISA-L: %.3f\n", raw / b.at("BM_Crc64Table"));
    }
  }
  // Runs whatever the filter selected: 20 rounds of three passes over 256 MiB, 15 GiB of CRC work.
  const Interleaved in = measure_interleaved(20);
  std::printf(
      "interleaved, fastest of 20 rounds: raw %.2f GB/s, digest %.2f GB/s, "
      "digest(64 KiB updates) %.2f GB/s\n",
      gbps(in.raw), gbps(in.digest), gbps(in.chunked));
  std::printf("ratio digest(one update) / raw ISA-L, interleaved: %.3f (goal >= 0.95)\n",
              in.raw / in.digest);
  std::printf("ratio digest(64 KiB updates) / raw ISA-L, interleaved: %.3f (goal >= 0.95)\n",
              in.raw / in.chunked);
  if (has("BM_Crc64Combine")) {
    // One iteration is one combine call, so seconds per iteration times 1e9 is nanoseconds per
    // call.
    std::printf("crc64_combine, lengths up to 5 GiB: %.1f ns per call (goal < 1000 ns)\n",
                b.at("BM_Crc64Combine") * 1e9);
  }
  if (has("BM_Crc64CombineStepwise")) {
    std::printf("crc64_combine_stepwise (operators squared per call): %.1f ns per call\n",
                b.at("BM_Crc64CombineStepwise") * 1e9);
  }
  return 0;
}
