// Decoding a 1,000-entry object listing page (about 300 KB) into its record,
// against a plain DOM parse of the same bytes (boost::json::parse) and against
// a bare validating skip of the bytes by our reader. Prints MB/s and ratios.
#include <benchmark/benchmark.h>

#include <boost/json/src.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "orv_kiv_sdk/records/list_objects.h"
#include "platform/json/reader.h"

namespace {

// A page as the service sends it: 1,000 objects with owners, checksums and a
// user-metadata item, plus a few common prefixes.
const std::string& page() {
  // Built on the first call and then shared, so all three contenders read the very same bytes.
  static const std::string body = [] {
    std::string s;
    // 320 KiB, a little above the final size, so that appending does not have to reallocate.
    s.reserve(320 << 10);
    s += R"({"Name":"analytics-warehouse","Prefix":"tables/events/","StartAfter":"",)";
    s += R"("ContinuationToken":"","MaxKeys":1000,"Delimiter":"/","IsTruncated":true,)";
    s +=
        R"("EncodingType":"","KeyCount":1000,"NextContinuationToken":"dGFibGVzL2V2ZW50cy8wMDk5OQ==",)";
    s += R"("CommonPrefixes":[)";
    for (int i = 0; i < 10; ++i) {
      if (i > 0) s += ',';
      // Starting at 10 keeps the day at two digits, from 10 to 19.
      s += R"({"Prefix":"tables/events/dt=2024-01-)" + std::to_string(10 + i) + R"(/"})";
    }
    s += R"(],"Contents":[)";
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) s += ',';
      // Starting at 100000 gives every key six digits, 100000 to 100999, so the keys have equal
      // length and ascend as in a sorted listing.
      const std::string n = std::to_string(100000 + i);
      s += R"({"Key":"tables/events/part-)" + n + R"(-c000.snappy.parquet",)";
      s += R"("LastModified":"2024-01-02T03:04:05.678Z",)";
      // In a raw string the backslashes reach the JSON as they stand, so each ETag holds escaped
      // quotes that a decoder has to unescape. The suffix runs from 0 to 96 and repeats.
      s += R"("ETag":"\"9b2cf535f27731c974343645a3985328-)" + std::to_string(i % 97) + R"(\"",)";
      s += R"("Size":)" + std::to_string(134217728 + i * 7919) + ',';
      s += R"("Owner":{"ID":"1234567890123456"},"StorageClass":"STANDARD",)";
      // The ull suffixes keep the sum in 64 bits. The value, about 1.47e18, is sent as a quoted
      // string, so the record decoder has to get it from text.
      s += R"("HashCrc64ecma":")" + std::to_string(1469598103934665603ull + i * 1099511628211ull) +
           R"(",)";
      s += R"("UserMeta":[{"Key":"writer","Value":"spark-3.5"}],"Type":"Normal",)";
      // The u suffix makes this unsigned arithmetic; the values exceed a signed 32-bit int but
      // stay below 2^32.
      s += R"("HashCrc32c":")" + std::to_string(2166136261u + i) + R"("})";
    }
    s += "]}";
    return s;
  }();
  return body;
}

std::size_t decode_records() {
  // A failed decode aborts the run, as an early exit on bad input would otherwise count as a very
  // fast decode.
  auto out = orv_kiv_sdk::ListObjectsType2Output::from_json(page());
  if (!out) std::abort();
  return out->contents.size();
}

std::size_t parse_dom() {
  // parse throws on malformed input. The value is destroyed on return, so freeing the DOM is timed
  // too, just as freeing the record is in decode_records.
  boost::json::value v = boost::json::parse(page());
  return v.as_object().size();
}

std::size_t skip_only() {
  platform::json::Reader r(page());
  // skip_value passes over the one top-level value and builds nothing, which makes this the floor
  // for the reader.
  if (!r.skip_value() || !r.finish()) std::abort();
  return r.offset();
}

void BM_DecodeListingRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decode_records());
  // Each iteration consumes the whole page, so bytes are iterations times its length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}

void BM_BoostJsonParseDom(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_dom());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}

void BM_ReaderSkipValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(skip_only());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page().size()));
}

BENCHMARK(BM_DecodeListingRecord)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_BoostJsonParseDom)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_ReaderSkipValue)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// The three timed in turn, round after round, so that load from other
// processes hits all of them alike; the fastest round of each counts.
struct Best {
  // Seconds per call; the first round replaces the huge start values.
  double decode = 1e9, dom = 1e9, skip = 1e9;
};

// Each sample is the mean of `per_round` consecutive calls, which makes the cost of reading the
// clock negligible; the minimum is then taken over the rounds.
Best measure_interleaved(int rounds, int per_round) {
  const auto time = [per_round](auto&& fn) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) benchmark::DoNotOptimize(fn());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           per_round;
  };
  Best best;
  for (int r = 0; r < rounds; ++r) {
    best.decode = std::min(best.decode, time(decode_records));
    best.dom = std::min(best.dom, time(parse_dom));
    best.skip = std::min(best.skip, time(skip_only));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Also builds the page if a filter skipped every benchmark, so the interleaved rounds do not
  // time its construction.
  const double bytes = static_cast<double>(page().size());
  // 30 rounds of 20 calls, 600 calls for each contender.
  const Best b = measure_interleaved(30, 20);
  // Bytes per second over 1e6: 300000 bytes in 1 ms is 300 MB/s.
  const auto mbps = [bytes](double seconds) { return bytes / seconds / 1e6; };
  std::printf("\nlisting page of 1000 entries, %.0f KB, fastest of 30 interleaved rounds\n",
              bytes / 1e3);
  std::printf("  decode into ListObjectsType2Output  %8.1f MB/s\n", mbps(b.decode));
  std::printf("  boost::json::parse into a DOM       %8.1f MB/s\n", mbps(b.dom));
  std::printf("  reader skip_value (validate only)   %8.1f MB/s\n", mbps(b.skip));
  // Times are divided the other way round to compare speeds: a DOM parse of 1.2 ms against a
  // decode of 0.8 ms prints 1.50, meaning the decode is faster.
  std::printf("ratio record decode / boost::json DOM parse: %.2f (goal >= 1.0)\n",
              b.dom / b.decode);
  return 0;
}
