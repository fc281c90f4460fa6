// Costs of the certificate authority's heavy steps, run by hand:
//   build/bench/bench_pki
// Compare BM_Scrypt/131072/8/1 with
//   openssl kdf -keylen 32 -kdfopt pass:x -kdfopt salt:y -kdfopt n:131072 -kdfopt r:8 -kdfopt p:1 SCRYPT
#include <benchmark/benchmark.h>

#include "pki/material.h"
#include "pki/pkcs8.h"
#include "pki/scrypt.h"
#include "pki/testkeys.h"

namespace {

void BM_Scrypt(benchmark::State& state) {
  const auto N = static_cast<uint64_t>(state.range(0));
  const auto r = static_cast<uint32_t>(state.range(1));
  const auto p = static_cast<uint32_t>(state.range(2));
  for (auto _ : state) {
    auto key = pki::Scrypt("x", "y", N, r, p, 32);
    if (!key.ok()) {
      state.SkipWithError(key.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(key->view().data());
  }
}
BENCHMARK(BM_Scrypt)->Args({131072, 8, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening the costliest encrypted key an upload may send: scrypt with
// N = 2^20, r = 1, p = 4 (128 MiB, four lanes one after another).
void BM_OpenKeyAtLimit(benchmark::State& state) {
  const std::string der = pki::testing::EncryptPKCS8(pki::testing::SmallKeyDER(), "pw",
                                                     pki::testing::ScryptAlg("salt", 1048576, 1, 4));
  for (auto _ : state) {
    auto key = pki::DecryptPKCS8(der, "pw");
    if (!key.ok()) {
      state.SkipWithError(key.error().Text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_OpenKeyAtLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
