// Costs of the certificate authority's heavy steps, run by hand:
//   build/bench/bench_pki
// Compare BM_Scrypt/131072/8/1 with
//   openssl kdf -keylen 32 -kdfopt pass:x -kdfopt salt:y -kdfopt n:131072 -kdfopt r:8 -kdfopt p:1 SCRYPT
#include <filesystem>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include "pki/authority.h"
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

// Issuing a service certificate for a P-256 key from a P-384 intermediate:
// one signature, on one core.
void BM_Issue(benchmark::State& state) {
  char tmpl[] = "/tmp/bench-pki.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = std::string(tmpl) + "/authority";
  auto a = pki::Create(dir, "bench.example");
  auto key = pki::NewServiceKey();
  if (!a.ok() || !key.ok()) {
    state.SkipWithError("the authority cannot be made");
    std::filesystem::remove_all(tmpl);
    return;
  }
  pki::IssueRequest req{.CommonName = "svc.bench.example",
                        .Names = {"svc.bench.example", "192.0.2.10"},
                        .Purpose = pki::kPurposeServer,
                        .PublicKey = *key,
                        .CRLBase = "https://bench.example/pki/crl"};
  for (auto _ : state) {
    auto leaf = a->Issue(req);
    if (!leaf.ok()) {
      state.SkipWithError(leaf.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_Issue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
