// The ACME server in process (not a test; run it by hand):
//
//   build/bench/bench_acme_server
//
// Every signed reply mints one nonce under the server's lock, so the cost of
// a mint with the default 10,000 held is paid by every ACME request. The
// new-account rows time one verified request for a key whose account
// exists; signing it (the client's work) is left out of the time.
#include <benchmark/benchmark.h>

#include "acme/server/server.h"
#include "acme/server/testing/client.h"

namespace {

using acmeserver::ServerPeer;

std::unique_ptr<acmeserver::testing::Harness> full() {
  auto h = std::make_unique<acmeserver::testing::Harness>();
  for (int i = 0; i < 10000; ++i) ServerPeer::MintNonce(h->server());
  return h;
}

void BM_MintWith10000Held(benchmark::State& state) {
  auto h = full();
  for (auto _ : state) benchmark::DoNotOptimize(ServerPeer::MintNonce(h->server()));
  state.counters["held"] = static_cast<double>(ServerPeer::Nonces(h->server()));
}
BENCHMARK(BM_MintWith10000Held);

// The whole GET /new-nonce route: routing, the mint and the reply headers.
void BM_NewNonceRouteWith10000Held(benchmark::State& state) {
  auto h = full();
  for (auto _ : state) benchmark::DoNotOptimize(h->d().Do("GET", "/new-nonce"));
}
BENCHMARK(BM_NewNonceRouteWith10000Held);

void newAccountFound(benchmark::State& state, const char* kind) {
  acmeserver::testing::Harness h;
  auto key = acmeserver::testing::NewKey(kind);
  h.d().Register(key);
  for (auto _ : state) {
    state.PauseTiming();
    auto hd = acmeserver::testing::HeaderFor(key, acmeserver::testing::Harness::kBase, "/new-account",
                                             h.d().Nonce());
    std::string body = acmeserver::testing::Sign(key, hd, "{}");
    state.ResumeTiming();
    auto w = h.d().Do("POST", "/new-account", body);
    if (w.status != 200) state.SkipWithError("not found");
  }
}
BENCHMARK_CAPTURE(newAccountFound, ES256, "P-256");
BENCHMARK_CAPTURE(newAccountFound, RS256, "RSA2048");

}  // namespace

BENCHMARK_MAIN();
