// The ACME renewal run and the acme-live index sync over a store of 1,000
// ACME entries, none of them due, and a revocation record of 10,000
// revocations, run by hand:
//   build/bench/bench_acme_renew
// Neither touches the network: entries that are not due cost a clock
// reading and a look in the record. Targets: each under 1 s.
#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "acme/renewal/index.h"
#include "acme/renewal/run.h"
#include "pki/certstore/store.h"
#include "pki/revocation/lists.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace {

// Revocations on record, none of the entries': the run and the sync read
// the record as the agent does, and ask it of every entry.
constexpr int kRecorded = 10000;

// 1,000 ACME entries of 90-day certificates, two names each.
struct Store {
  testsupport::TempDir tmp;
  acmerenewal::renewDeps d;

  base::Error fill(int entries) {
    d.store = certstore::Store{tmp.Sub("pki/certificates")};
    d.acmeDir = tmp.Sub("pki/acme");
    d.accounts = acmecert::Accounts{tmp.Sub("pki/acme/accounts")};
    d.liveDir = tmp.Sub("pki/acme-live");
    d.authorityDir = tmp.Sub("pki/authority");
    d.revocationDir = tmp.Sub("pki/revocation");
    d.now = base::Time::Now;
    revocation::State record;
    for (int i = 0; i < kRecorded; ++i) {
      record.Entries.push_back(revocation::Entry{.Serial = fmt::format("{:X}", 0x1000000000000000ULL + i),
                                                 .Issuer = "0123456789abcdef",
                                                 .Reason = "keyCompromise",
                                                 .RevokedAt = base::Time::Now(),
                                                 .Name = fmt::format("gone-{}", i),
                                                 .KeySHA256 = fmt::format("{:064X}", i)});
    }
    base::Made saved;
    if (auto err = revocation::Lists{d.revocationDir, ""}.save(record, saved)) return err;
    auto c = testsupport::Issue(
        {.subject = {{"CN", "acme.bench"}}, .eku = "serverAuth", .lifetime = std::chrono::hours(24 * 90)});
    auto leaf = pki::Cert::Adopt(std::move(c.cert));
    auto key = pki::Key::Adopt(std::move(c.key));
    for (int i = 0; i < entries; ++i) {
      std::string name = fmt::format("acme-{:04}", i);
      certstore::Meta m{.Purpose = "server", .Source = "acme", .Created = base::Time::Now()};
      m.ACME = certstore::ACME{.Account = "bench",
                               .Provider = "custom",
                               .Directory = "https://127.0.0.1:14000/dir",
                               .Challenge = "http-01",
                               .Names = {name + ".bench", "www." + name + ".bench"}};
      base::Made made;
      auto added = d.store.Add(name, leaf, {}, m, key, made);
      if (!added) return added.error();
    }
    return {};
  }
};

void BM_ACMERenewalRun(benchmark::State& state) {
  Store s;
  if (auto err = s.fill(static_cast<int>(state.range(0)))) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto run = acmerenewal::runACMERenewals(deadline::Context(), s.d, "", false);
    if (!run || run->rows.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError(run ? "a row is missing" : run.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_ACMERenewalRun)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first sync makes 2,000 links; the timed ones find them all in place.
void BM_ACMEIndexSync(benchmark::State& state) {
  Store s;
  if (auto err = s.fill(static_cast<int>(state.range(0)))) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  if (auto err = acmerenewal::syncACMEIndex(s.d.liveDir, s.d.store, s.d.revocationDir)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto err = acmerenewal::syncACMEIndex(s.d.liveDir, s.d.store, s.d.revocationDir)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ACMEIndexSync)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
