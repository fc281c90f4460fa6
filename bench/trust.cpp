// trust.list and the trust store's own reads over 140 roots, run by hand:
//   build/bench/bench_trust
// The roots come from this machine's public authorities
// (/usr/share/ca-certificates/mozilla), laid out as FreeBSD keeps them: a
// base source for each in usr/share/certs/trusted and a hash-named copy in
// etc/ssl/certs, either a regular file or (linked) certctl's absolute link
// to the source. Every file is aged, so the store's reading is kept and the
// figures are those of a warm call: what each call still checks and builds.
// Target: trust.list under 100 us a call.
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "host/truststore/reading.h"
#include "mcp/registry.h"
#include "testsupport/fakeroot.h"
#include "tools/certs/certs.h"
#include "tools/core/typed.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMozilla = "/usr/share/ca-certificates/mozilla";

// The PEM text of a file that holds one PEM certificate.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lays out up to want roots; the number laid out.
int layOut(testsupport::FakeRoot& root, int want, bool linked) {
  root.Dir("/etc/ssl/certs");
  root.Dir("/etc/ssl/untrusted");
  root.Dir("/usr/share/certs/trusted");
  root.Dir("/usr/share/certs/untrusted");
  root.Dir("/usr/local/share/certs");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kMozilla)) {
    if (e.path().extension() == ".crt") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  int made = 0;
  for (const auto& f : files) {
    if (made == want) break;
    std::string pem = readAll(f);
    auto parsed = truststore::ParseCertsPEM(pem);
    if (parsed.certs.size() != 1) continue;
    auto hash = truststore::SubjectHash(parsed.certs[0].RawSubject());
    if (!hash.ok()) continue;
    std::string source = "/usr/share/certs/trusted/" + f.stem().string() + ".pem";
    root.File(source, pem);
    std::string copy;
    for (int n = 0;; ++n) {
      copy = fmt::format("/etc/ssl/certs/{}.{}", *hash, n);
      if (!fs::exists(fs::symlink_status(root.Sub(copy.substr(1))))) break;
    }
    if (linked) {
      fs::create_symlink(source, root.Sub(copy.substr(1)));
    } else {
      root.File(copy, pem);
    }
    ++made;
  }
  // Old enough that no reading is refused for a time too close to it.
  const timespec old = {1700000000, 0};
  timespec times[2] = {old, old};
  for (const auto& e : fs::recursive_directory_iterator(root.path())) {
    ::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return made;
}

struct Fixture {
  testsupport::FakeRoot root;
  tools::certcore::certDeps cd;
  mcp::Registry reg;
  int roots = 0;

  Fixture(int want, bool linked) {
    roots = layOut(root, want, linked);
    cd.authorityDir = root.Sub("pki/authority");
    cd.store = certstore::Store{root.Sub("pki/certificates")};
    cd.trust = truststore::Store{root.path(), "/usr/local"};
    cd.hostname = [] { return std::string("bench"); };
    cd.now = base::Time::Now;
  }
};

void BM_TrustList(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (auto err = tools::registerAll(f.reg, tools::certs::Rows(tools::deps{}, f.cd))) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = f.reg.CallContext(mcp::Context{}, "trust.list", "{}");
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    auto text = r->Encode();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["roots"] = f.roots;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TrustList)->Args({140, 0})->Args({140, 1})->Args({5, 0})->Unit(benchmark::kMicrosecond);

// The check that the store is as it was, with nothing built on top.
void BM_TrustSnapshot(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), state.range(1) != 0);
  {
    auto a = f.cd.trust.Current();
    auto b = f.cd.trust.Current();
    if (a != b) {
      state.SkipWithError("the store's reading is not kept");
      return;
    }
  }
  for (auto _ : state) {
    auto s = f.cd.trust.Current();
    benchmark::DoNotOptimize(s);
  }
  state.counters["roots"] = f.roots;
}
BENCHMARK(BM_TrustSnapshot)->Args({140, 0})->Args({140, 1})->Unit(benchmark::kMicrosecond);

// Whether the store trusts one of its roots, as cert.authority asks.
void BM_Trusts(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), state.range(1) != 0);
  auto snap = f.cd.trust.Current();
  if (!snap->listing.ok() || snap->listing->Trusted.empty()) {
    state.SkipWithError("no roots");
    return;
  }
  const truststore::Certificate probe = snap->listing->Trusted.back().Cert;
  for (auto _ : state) {
    auto yes = f.cd.trust.Trusts(probe);
    if (!yes.ok() || !*yes) {
      state.SkipWithError("not trusted");
      return;
    }
  }
}
BENCHMARK(BM_Trusts)->Args({140, 1})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
