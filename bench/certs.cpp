// cert.list over a store of 20 and of 1,000 certificates, run by hand:
//   build/bench/bench_certs
// The call goes through the registered handler with no audit trail, as a
// tools/call does with the trail off, warm: the store's files are old
// enough for its reading to be kept, and one call came before. Each entry
// is described and searched for in the configuration files, its chain
// status judged once for the readings and the time, so the figure covers
// the whole view. Target: under 1 s for 1,000.
//
// Beside it, the check that tells a kept reading of a store is still good
// (what cert.list and the authority pay at every call once warm), over a
// store of N entries of four files each: stat'ing every file, and asking
// the kernel's watch.
#include "tools/certs/certs.h"

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "mcp/registry.h"
#include "pki/authority.h"
#include "pki/certstore/usage.h"
#include "pki/material.h"
#include "testsupport/fakeroot.h"
#include "testsupport/pki.h"
#include "tools/core/typed.h"
#include "internal/fsutil/fileid.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/write.h"
#include "testsupport/tempdir.h"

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

  // The installation's own authority, as every appliance has one.
  base::Made made;
  if (auto created = pki::Create(cd.authorityDir, "bench", {}, {}, made); !created) {
    state.SkipWithError(created.error().Text().c_str());
    return;
  }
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
                              {.Purpose = "server", .Source = "import"}, material->Key, made);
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
  // Files far older than the reading, so the store's reading is kept, and
  // one call before the timing: a warm call, as a running agent makes it.
  testsupport::AgeTree(root.path(), {1700000000, 0});
  if (auto r = reg.CallContext(mcp::Context{}, "cert.list", "{}"); !r) {
    state.SkipWithError(r.error().Text().c_str());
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
BENCHMARK(BM_CertList)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_KeptCheck(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const bool kernel = state.range(1) != 0;
  testsupport::TempDir tmp;
  const std::string store = tmp.Sub("certificates");
  constexpr const char* kFiles[] = {"meta.json", "cert.pem", "chain.pem", "key.pem"};
  for (int i = 0; i < entries; ++i) {
    const std::string d = fmt::format("{}/entry-{:04}", store, i);
    base::Error err = fsutil::MkdirAll(d, 0755);
    for (const char* f : kFiles) {
      if (!err) err = fsutil::WriteFileAtomic(d + "/" + f, "x", 0600);
    }
    if (err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  fsutil::Watched w;
  bool added = w.Add(store);
  for (int i = 0; i < entries; ++i) {
    const std::string d = fmt::format("{}/entry-{:04}", store, i);
    added = added && w.Add(d);
    for (const char* f : kFiles) added = added && w.Add(d + "/" + f);
  }
  if (!added) {
    state.SkipWithError("a file's identity cannot be had");
    return;
  }
  if (kernel && !w.WatchByKernel()) {
    state.SkipWithError("no kernel watch here");
    return;
  }
  for (auto _ : state) {
    if (!w.Unchanged()) {
      state.SkipWithError("the store changed");
      return;
    }
  }
  state.SetLabel(kernel ? "the kernel's watch" : "stat'ing every file");
}
BENCHMARK(BM_KeptCheck)->ArgsProduct({{1, 20, 200}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
