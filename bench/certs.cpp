// cert.list over a store of 1,000 certificates, run by hand:
//   build/bench/bench_certs
// The call goes through the registered handler with no audit trail, as a
// tools/call does with the trail off. Each entry is judged against the trust
// store and searched for in the configuration files, so the figure covers
// the whole view. Target: under 1 s.
#include "tools/certs/certs.h"

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "mcp/registry.h"
#include "pki/certstore/usage.h"
#include "pki/material.h"
#include "testsupport/fakeroot.h"
#include "testsupport/pki.h"
#include "tools/core/typed.h"

namespace {

void BM_CertList(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  testsupport::FakeRoot root;
  root.Dir("/etc/ssl/certs");
  root.File("/usr/local/etc/nginx/nginx.conf", "ssl_certificate /nowhere/fullchain.pem;\n");
  tools::certcore::certDeps cd;
  cd.authorityDir = root.Sub("pki/authority");
  cd.store = certstore::Store{root.Sub("pki/certificates")};
  std::vector<std::string> globs;
  for (const auto& g : certstore::ConfigGlobs()) globs.push_back(root.path() + g);
  cd.usage = std::make_shared<const certstore::ConfigScan>(std::move(globs));
  cd.trust = truststore::Store{root.path(), "/usr/local"};
  cd.hostname = [] { return std::string("bench"); };
  cd.now = base::Time::Now;

  auto ca = testsupport::Issue({.subject = {{"CN", "Bench Root"}}, .ca = true});
  auto leaf = testsupport::Issue(
      {.subject = {{"CN", "web.bench"}}, .serial = 2, .sans = {"DNS:web.bench"}, .eku = "serverAuth"}, &ca);
  auto material = pki::Decode("pem", leaf.PEM() + ca.PEM() + leaf.KeyPEM(), "");
  if (!material) {
    state.SkipWithError(material.error().Text().c_str());
    return;
  }
  for (int i = 0; i < entries; ++i) {
    auto added = cd.store.Add(fmt::format("entry-{:04}", i), material->Certs[0], {material->Certs[1]},
                              {.Purpose = "server", .Source = "import"}, material->Key);
    if (!added) {
      state.SkipWithError(added.error().Text().c_str());
      return;
    }
  }
  mcp::Registry reg;
  if (auto err = tools::registerAll(reg, tools::certs::Rows(tools::deps{}, cd))) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = reg.CallContext(mcp::Context{}, "cert.list", "{}");
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    auto text = r->Encode();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_CertList)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
