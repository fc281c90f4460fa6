// Signed dynamic updates to bind9 through the rfc2136 provider, one at a
// time, each on its own connection (not a test; run it by hand):
//
//   build/bench/bench_dns_update [--updates 1000] [--algorithm hmac-sha256]
//
// It starts bind9 on 127.0.0.1 above port 20000 with a zone a TSIG key may
// update, then publishes a TXT value at a new name with each update and
// removes them all again. It prints updates per second and the median and slowest update,
// and, for comparison, the time nsupdate takes for 200 updates with the
// same key.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "acme/client/testing/peers.h"
#include "acme/dnsprovider/provider.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

int fail(const base::Error& e) {
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  return 1;
}

// A name of its own for each update: bind9 holds at most 100 values at one.
std::string name(int i) { return "_acme-challenge.n" + std::to_string(i) + ".bench.test"; }

int run(int updates, const std::string& algorithm) {
  testsupport::TempDir tmp;
  tmp.Mkdir("named");
  auto key = acmecert::testing::MakeTSIGKey(algorithm, "bench-key");
  if (!key) return fail(key.error());
  auto named = acmecert::testing::Named::Start(tmp.Sub("named"), {"bench.test"}, {*key});
  if (!named) return fail(named.error());
  tmp.Write("key.conf", key->keyFile, 0600);

  dnsprovider::Config c;
  c.Name = "bench";
  c.Type = "rfc2136";
  c.Zones = {"bench.test"};
  c.CredentialFile = tmp.Sub("key.conf");
  c.Server = (*named)->server();
  c.TSIGKeyName = key->name;
  c.TSIGAlgorithm = algorithm;
  auto p = dnsprovider::New(c);
  if (!p) return fail(p.error());

  std::vector<double> ms;
  deadline::Context ctx;
  auto start = Clock::now();
  for (int i = 0; i < updates; ++i) {
    auto t0 = Clock::now();
    if (auto err = (*p)->Present(ctx, name(i), "value-" + std::to_string(i))) return fail(err);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < updates; ++i) {
    if (auto err = (*p)->CleanUp(ctx, name(i), "value-" + std::to_string(i))) return fail(err);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s: %d signed updates in %.2f s: %.0f a second; median %.2f ms, slowest %.2f ms\n",
              algorithm.c_str(), updates, secs, updates / secs, ms[ms.size() / 2], ms.back());

  // nsupdate over TCP (-v), 200 updates in one run, for comparison.
  std::string script = "server 127.0.0.1 " + std::to_string((*named)->port()) + "\nzone bench.test\n";
  for (int i = 0; i < 200; ++i)
    script += "update add " + name(i) + " 60 TXT ns-" + std::to_string(i) + "\nsend\n";
  tmp.Write("nsupdate.txt", script);
  auto t0 = Clock::now();
  auto ns = acmecert::testing::Run(
      {testsupport::Program("nsupdate"), "-v", "-k", tmp.Sub("key.conf"), tmp.Sub("nsupdate.txt")});
  if (!ns) return fail(ns.error());
  std::printf("nsupdate -v: 200 updates in %.2f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int updates = 1000;
  std::string algorithm = "hmac-sha256";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--updates") == 0) updates = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--algorithm") == 0) algorithm = argv[i + 1];
  }
  return run(updates, algorithm);
}
