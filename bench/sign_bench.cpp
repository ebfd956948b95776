// Signing one HEAD request the way a client does, with the client's key cache
// (the derived key reused) beside the plain form that derives it per request.
#include <benchmark/benchmark.h>

#include "orv_kiv_sdk/auth/signer.h"
#include "orv_kiv_sdk/config.h"

namespace {

using namespace orv_kiv_sdk;

void sign_head(benchmark::State& state, auth::SigningKeyCache* keys) {
  config::ClientConfig config;
  config.region = "cn-beijing";
  config.scheme = "http://";
  config.domain = "kiv.example.com";
  const auth::SigningCredentials credentials{
      .access_key = "AKIDEXAMPLE", .secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  const GenericOptions options;
  for (auto _ : state) {
    DocumentRequest request;
    request.method = HttpMethod::Head;
    request.bucket = "analytics-warehouse";
    request.key = "tables/events/part-100000-c000.snappy.parquet";
    auto done = auth::sign_request(request, options, credentials, config, keys);
    benchmark::DoNotOptimize(done);
  }
}

void BM_SignHeadPerRequestKey(benchmark::State& state) { sign_head(state, nullptr); }
void BM_SignHeadCachedKey(benchmark::State& state) {
  auth::SigningKeyCache keys;
  sign_head(state, &keys);
}

}  // namespace

BENCHMARK(BM_SignHeadPerRequestKey);
BENCHMARK(BM_SignHeadCachedKey);
BENCHMARK_MAIN();
