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
#include "acme/jose/base64url.h"
#include "acme/server/testing/client.h"
#include "testsupport/pki.h"

#include <atomic>
#include <thread>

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

// One whole issuance as a client that never waits makes it: new order,
// the http-01 challenge answered from memory, the authorization read until
// valid, finalize (the issuer signs with a P-256 authority in memory) and
// the download. Threads share one server, each with an account of its own.
struct issuing {
  testsupport::Cert ca = testsupport::Authority("bench ca");
  acmeserver::testing::Responder responder;
  std::unique_ptr<acmeserver::testing::Harness> h;
  issuing() {
    acmeserver::Options o;
    o.HTTPGet = responder.Getter();
    o.Issuer = std::make_shared<acmeserver::testing::FuncIssuer>(
        [this](X509_REQ*, const std::vector<std::string>& names) -> base::Result<acmeserver::IssuedChain> {
          std::vector<std::string> sans;
          for (const auto& n : names) sans.push_back("DNS:" + n);
          auto leaf = testsupport::Issue({.subject = {{"CN", names.at(0)}}, .sans = sans}, &ca);
          acmeserver::IssuedChain c;
          c.leaf = std::move(leaf.cert);
          return c;
        });
    h = std::make_unique<acmeserver::testing::Harness>(std::move(o));
  }
};

void BM_Issuance(benchmark::State& state) {
  // The first thread makes the server (kept to the end of the program);
  // the others wait for it.
  static std::atomic<issuing*> shared{nullptr};
  static std::atomic<int> runs{0};
  if (state.thread_index() == 0) {
    shared = new issuing();
    ++runs;
  }
  while (shared.load() == nullptr || runs.load() == 0) std::this_thread::yield();
  issuing& is = *shared.load();
  using namespace acmeserver::testing;
  Account a = is.h->NewAccount();
  std::string der = testsupport::CSR({.cn = "", .sans = {"DNS:box.lan"}});
  std::string csr = R"({"csr":")" + jose::Base64URL(der) + "\"}";
  for (auto _ : state) {
    auto w = is.h->Order(a, {"box.lan"});
    auto o = Read<OrderView>(w);
    auto az = Read<AuthzView>(is.h->As(a, o.authorizations.at(0), ""));
    is.responder.Set(az.challenges.at(0).token, KeyAuthorization(a, az.challenges.at(0).token));
    is.h->As(a, az.challenges.at(0).url, "{}");
    is.h->Settled(a, o.authorizations.at(0));
    auto done = Read<OrderView>(is.h->As(a, o.finalize, csr));
    if (done.status != "valid") state.SkipWithError("not issued");
    if (is.h->As(a, done.certificate, "").status != 200) state.SkipWithError("no download");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Issuance)->Threads(1)->Threads(8)->UseRealTime()->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
