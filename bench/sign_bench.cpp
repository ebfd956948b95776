// Signing one HEAD request the way a client does, with the client's key cache
// (the derived key reused) beside the plain form that derives it per request,
// and beside the anonymous client's pass (no keys: the same headers and
// canonical request, no signature), which is what a signed request costs over.
#include <benchmark/benchmark.h>

#include "orv_kiv_sdk/auth/signer.h"
#include "orv_kiv_sdk/config.h"

namespace {

using namespace orv_kiv_sdk;

void sign_head(benchmark::State& state, auth::SigningKeyCache* keys, bool anonymous = false) {
  config::ClientConfig config;
  config.region = "cn-beijing";
  config.scheme = "http://";
  config.domain = "kiv.example.com";
  const auth::SigningCredentials credentials =
      anonymous
          ? auth::SigningCredentials{}
          : auth::SigningCredentials{.access_key = "AKIDEXAMPLE",
                                     .secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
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

void BM_SignHeadAnonymous(benchmark::State& state) { sign_head(state, nullptr, true); }
// Four signers sharing one client's key cache, as the shards of a runtime do.
void BM_SignHeadSharedCache(benchmark::State& state) {
  static auth::SigningKeyCache keys;
  sign_head(state, &keys);
}

}  // namespace

BENCHMARK(BM_SignHeadPerRequestKey);
BENCHMARK(BM_SignHeadCachedKey);
BENCHMARK(BM_SignHeadAnonymous);
BENCHMARK(BM_SignHeadSharedCache)->Threads(4)->UseRealTime();
BENCHMARK(BM_SignHeadAnonymous)->Threads(4)->UseRealTime();
BENCHMARK_MAIN();
