// Confirmed cert.issue calls one at a time, without the audit trail: each
// plans twice, takes the authority lock, makes a P-256 key, signs, and
// stores the entry whole. Run build/bench/bench_cert_issue by hand.
#include <benchmark/benchmark.h>

#include "pki/certstore/usage.h"
#include "testsupport/fakeroot.h"
#include "tools/certs/renewal.h"

namespace {

void BM_ConfirmedIssue(benchmark::State& state) {
  testsupport::FakeRoot root;
  root.Dir("/etc/ssl/certs");
  root.Dir("/etc/ssl/untrusted");
  tools::certcore::certDeps cd;
  tools::certcore::placeUnder(cd, root.path());
  cd.hostname = [] { return std::string("box"); };
  cd.addresses = [] { return std::vector<std::string>{}; };
  cd.now = base::Time::Now;
  const tools::certcore::Certs c(tools::deps{}, cd);
  if (auto [r, err] = installca::Ensure(tools::certs::ensureConfigOf(cd, base::Time::Now())); err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  int i = 0;
  for (auto _ : state) {
    tools::certcore::p2Args a{.Name = "site-" + std::to_string(i++),
                              .Names = {"site.example.internal", "192.0.2.10"},
                              .Purpose = "server",
                              .Confirm = true};
    auto r = tools::certs::issue(c, nullptr, a);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfirmedIssue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
