// Costs of the certificate authority's heavy steps, run by hand:
//   build/bench/bench_pki
// Compare BM_Scrypt/131072/8/1 with
//   openssl kdf -keylen 32 -kdfopt pass:x -kdfopt salt:y -kdfopt n:131072 -kdfopt r:8 -kdfopt p:1 SCRYPT
#include <filesystem>
#include <stdlib.h>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "pki/authority.h"
#include "pki/material.h"
#include "pki/pkcs8.h"
#include "pki/revocation/lists.h"
#include "pki/scrypt.h"
#include "pki/testing/keys.h"

namespace {

// An authority made in a fresh directory under /tmp, removed with all it
// holds when the benchmark ends.
struct BenchAuthority {
  std::string dir;
  base::Result<pki::Authority> authority = base::Error::New("the authority cannot be made");

  BenchAuthority() {
    char tmpl[] = "/tmp/bench-pki.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    base::Made made;
    authority = pki::Create(dir + "/authority", "bench.example", {}, {}, made);
  }
  ~BenchAuthority() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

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

// Refusing the costliest PKCS#12 file a mebibyte holds: 5,000 encrypted
// parts of 2,000,000 iterations each, every one within the bound for one.
// The whole file's bound refuses it before any key is derived; deriving
// them all would take about an hour.
void BM_RefuseCostlyPKCS12(benchmark::State& state) {
  const std::string p12 = pki::testing::CostlyPKCS12(std::vector<int64_t>(5000, 2000000), std::nullopt);
  for (auto _ : state) {
    auto m = pki::Decode("pkcs12", p12, "pw");
    if (m.ok()) {
      state.SkipWithError("the file was read");
      break;
    }
  }
}
BENCHMARK(BM_RefuseCostlyPKCS12)->Unit(benchmark::kMillisecond)->UseRealTime();

// Walking a mebibyte of PEM BEGIN lines that never close (the most Decode
// reads): once quadratic, twelve seconds; now one pass.
void BM_WalkUnclosedPEM(benchmark::State& state) {
  std::string text;
  while (text.size() < pki::kMaxMaterialBytes - 32) text += "-----BEGIN CERTIFICATE-----\n";
  for (auto _ : state) {
    auto m = pki::Decode("pem", text, "");
    benchmark::DoNotOptimize(m.ok());
  }
}
BENCHMARK(BM_WalkUnclosedPEM)->Unit(benchmark::kMillisecond)->UseRealTime();

// Issuing a service certificate for a P-256 key from a P-384 intermediate:
// one signature, on one core.
void BM_Issue(benchmark::State& state) {
  BenchAuthority b;
  const auto& a = b.authority;
  auto key = pki::NewServiceKey();
  if (!a.ok() || !key.ok()) {
    state.SkipWithError("the authority cannot be made");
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
}
BENCHMARK(BM_Issue)->Unit(benchmark::kMicrosecond);

// A record of n revocations of the current intermediate, mixed reasons.
revocation::State record(const std::string& issuer, int n) {
  revocation::State s;
  const auto& reasons = revocation::ReasonNames();
  for (int i = 0; i < n; ++i) {
    s.Entries.push_back({.Serial = fmt::format("{:X}", 0x1000000 + i * 7919),
                         .Issuer = issuer,
                         .Reason = reasons[static_cast<size_t>(i) % reasons.size()],
                         .RevokedAt = base::Time::Now(),
                         .Name = fmt::format("svc-{}", i)});
  }
  return s;
}

// One revocation into a record of 10,000: load, save, a forced publish of
// the current intermediate's list (load, set the numbers aside, build, sign,
// write crl/<id>.crl and crl.der, save) and the record read back.
void BM_RevokeInto10000(benchmark::State& state) {
  BenchAuthority b;
  const auto& a = b.authority;
  if (!a.ok()) {
    state.SkipWithError(a.error().Text().c_str());
    return;
  }
  const std::string& dir = b.dir;
  const revocation::Lists lists{dir + "/revocation", dir + "/public"};
  const std::string issuer = pki::IssuerID(a->Intermediate);
  base::Made made;
  if (auto err = lists.save(record(issuer, 10000), made)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  int next = 0;
  for (auto _ : state) {
    base::Made revoked;
    auto after = lists.Revoke(
        *a, {.Serial = fmt::format("{:X}", 0x7000000 + next++), .Issuer = issuer, .Reason = "keyCompromise"},
        base::Time::Now(), revoked);
    if (!after) {
      state.SkipWithError(after.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(after->Entries.size());
  }
}
BENCHMARK(BM_RevokeInto10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Building and signing the list of 10,000 entries alone, for comparison
// with the openssl command's own list signing.
void BM_BuildList10000(benchmark::State& state) {
  BenchAuthority b;
  const auto& a = b.authority;
  if (!a.ok()) {
    state.SkipWithError(a.error().Text().c_str());
    return;
  }
  const auto signer = a->Signers(base::Time::Now())[0];
  const auto entries = record(signer.ID, 10000).Entries;
  for (auto _ : state) {
    auto der = revocation::build(signer, entries, 1, base::Time::Now());
    if (!der.ok()) {
      state.SkipWithError(der.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(der->size());
  }
}
BENCHMARK(BM_BuildList10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
