// cert.revoke and cert.crl with 10,000 revocations already recorded, run by
// hand: build/bench/bench_cert_revoke
// Calls go through the registered handlers with no audit trail, and each
// reply is encoded, as a tools/call does with the trail off. A confirmed
// revocation plans twice (the second time under the authority lock), reads
// and writes the record, makes and signs the intermediate's list again,
// then reads it back for the reply, which lists every revocation of that
// intermediate. Target: under 1 s a call.
#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "mcp/registry.h"
#include "pki/authority.h"
#include "pki/certstore/usage.h"
#include "pki/revocation/lists.h"
#include "testsupport/fakeroot.h"
#include "tools/certs/certs.h"
#include "tools/core/typed.h"

namespace {

constexpr int kRecorded = 10000;

// An authority with kRecorded revocations of its intermediate on record and
// its lists published; the registry holds the certificate group.
struct Setup {
  testsupport::FakeRoot root;
  tools::certcore::certDeps cd;
  mcp::Registry reg;
  std::string error;

  Setup() {
    root.Dir("/etc/ssl/certs");
    root.Dir("/etc/ssl/untrusted");
    tools::certcore::placeUnder(cd, root.path());
    cd.hostname = [] { return std::string("bench"); };
    cd.addresses = [] { return std::vector<std::string>{}; };
    cd.now = base::Time::Now;
    if (auto [r, err] = installca::Ensure(tools::certs::ensureConfigOf(cd, base::Time::Now())); err) {
      error = err.Text();
      return;
    }
    auto authority = pki::Open(cd.authorityDir);
    if (!authority) {
      error = authority.error().Text();
      return;
    }
    const revocation::Lists lists{cd.revocationDir, cd.publicDir};
    revocation::State s;
    const std::string issuer = pki::IssuerID(authority->Intermediate);
    for (int i = 1; i <= kRecorded; ++i) {
      s.Entries.push_back(revocation::Entry{.Serial = fmt::format("{:X}", 0x1000000000000000ULL + i),
                                            .Issuer = issuer,
                                            .Reason = "keyCompromise",
                                            .RevokedAt = base::Time::Now(),
                                            .Name = ""});
    }
    base::Made made;
    if (auto err = lists.save(s, made)) {
      error = err.Text();
      return;
    }
    if (auto err = lists.Publish(*authority, base::Time::Now(), true, nullptr, made)) {
      error = err.Text();
      return;
    }
    if (auto err = tools::registerAll(reg, tools::certs::Rows(tools::deps{}, cd))) error = err.Text();
  }
};

void BM_ConfirmedRevoke(benchmark::State& state) {
  Setup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  int i = 0;
  for (auto _ : state) {
    const std::string args = fmt::format(R"({{"serial":"0x{:X}","reason":"superseded","confirm":true}})",
                                         0x2000000000000000ULL + ++i);
    auto r = s.reg.CallContext(mcp::Context{}, "cert.revoke", args);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    auto text = r->Encode();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ConfirmedRevoke)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_CertCRL(benchmark::State& state) {
  Setup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = s.reg.CallContext(mcp::Context{}, "cert.crl", "{}");
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    auto text = r->Encode();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_CertCRL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
