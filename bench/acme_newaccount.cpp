// New-account requests per second through nginx (not a test; run it by
// hand):
//
//   build/bench/bench_acme_newaccount [--seconds 3] [--clients 1,8]
//
// It serves the ACME server on a loopback listener, starts nginx with TLS in
// front of it on 127.0.0.1 above port 20000, and has each client send signed
// new-account requests over one keep-alive HTTPS connection, each request
// with the nonce of the reply before. "found" requests sign with a key whose
// account exists (200); "created" ones with a fresh P-256 key each (201).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "acme/server/listen/listen.h"
#include "acme/server/server.h"
#include "acme/server/testing/client.h"
#include "acme/server/testing/front.h"
#include "testsupport/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace acmeserver;

// One client's tally, later summed over a run. ms gets an entry for each POST, failed ones
// included, so it can be longer than done; a failed first nonce request counts in failed but adds
// no time.
struct Result {
  uint64_t done = 0, failed = 0;
  std::vector<double> ms;
};

// Sends one request at a time until end, since each needs the nonce from the reply before. With
// fresh false the key stays the same, so the first successful request creates the account and the
// later ones find it.
Result client(acmeserver::testing::Front& front, const std::string& kind, bool fresh, Clock::time_point end) {
  Result r;
  acmeserver::testing::HTTPSClient c("127.0.0.1", front.port(), front.caFile());
  acmeserver::testing::Key key = acmeserver::testing::NewKey(kind);
  auto first = c.Do("HEAD", "/acme/new-nonce");
  if (!first.ok()) {
    std::fprintf(stderr, "%s\n", first.error().Text().c_str());
    ++r.failed;
    return r;
  }
  std::string nonce(first->Get("Replay-Nonce"));
  while (Clock::now() < end) {
    // Key making and signing happen before t0, so they stay out of the latencies, but they still
    // use up the run's time and so lower the requests per second.
    if (fresh) key = acmeserver::testing::NewKey(kind);
    auto h = acmeserver::testing::HeaderFor(key, front.base(), "/new-account", nonce);
    std::string body = acmeserver::testing::Sign(key, h, R"({"termsOfServiceAgreed":true})");
    auto t0 = Clock::now();
    auto w = c.Do("POST", "/acme/new-account", body, "application/jose+json");
    r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!w.ok() || (w->status != 200 && w->status != 201)) {
      ++r.failed;
      // With no reply there is no next nonce, so the client stops here. An unexpected status still
      // comes with a reply, and the loop goes on with its nonce.
      if (!w.ok()) return r;
    } else {
      ++r.done;
    }
    nonce = std::string(w->Get("Replay-Nonce"));
  }
  return r;
}

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Takes the element at p times the count, rounded down: 10 samples at 0.5 give index 5, the
  // sixth smallest. The min keeps p = 1 inside the vector. The caller's vector is left sorted.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  std::vector<int> clients{1, 8};
  // Options are read as name and value pairs; a last name without a value is ignored, as are
  // unknown names.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) {
      clients.clear();
      // For "1,8", atoi stops at the comma and gives 1, strchr finds the comma, and ++p moves to
      // "8"; no comma follows, so the loop ends.
      for (const char* p = argv[i + 1]; *p != '\0';) {
        clients.push_back(std::atoi(p));
        p = std::strchr(p, ',');
        if (p == nullptr) break;
        ++p;
      }
    }
  }
  testsupport::TempDir dir;
  // The order matters: binding to port 0 picks a free port, nginx needs that address to start, and
  // the server needs nginx's base URL before it can be made and served.
  auto loop = Listening::Bind("127.0.0.1:0").value();
  auto front = acmeserver::testing::Front::Start(loop->Addr(), dir.path());
  if (!front.ok()) {
    std::fprintf(stderr, "%s\n", front.error().Text().c_str());
    return 1;
  }
  Options o;
  o.BaseURL = (*front)->base();
  o.Issuer = std::make_shared<acmeserver::testing::RefusingIssuer>();
  o.MaxAccounts = 1 << 30;
  std::shared_ptr<Server> s = Server::New(std::move(o)).value();
  loop->Serve(s);

  std::printf(
      "| Requests | Key | Clients | Requests/s | p50 ms | p99 ms | Failed "
      "|\n|---|---|---|---|---|---|---|\n");
  struct Run {
    const char* label;
    const char* kind;
    bool fresh;
  };
  // All runs share one server, so accounts made in earlier runs are still there in later ones.
  for (const Run& run :
       {Run{"found", "P-256", false}, Run{"found", "RSA2048", false}, Run{"created", "P-256", true}}) {
    for (int n : clients) {
      auto end = Clock::now() + std::chrono::seconds(seconds);
      // Sized before the threads start, so each writes only its own element and no lock is needed;
      // the elements are read after the joins.
      std::vector<Result> results(static_cast<size_t>(n));
      std::vector<std::thread> threads;
      auto t0 = Clock::now();
      for (int i = 0; i < n; ++i) {
        threads.emplace_back(
            [&, i] { results[static_cast<size_t>(i)] = client(**front, run.kind, run.fresh, end); });
      }
      for (auto& t : threads) t.join();
      // Measured up to the last join, not taken from seconds, because a request begun just before
      // end finishes after it.
      double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      Result all;
      for (auto& r : results) {
        all.done += r.done;
        all.failed += r.failed;
        // Pooling the samples makes p50 and p99 those of all requests together, not averages of
        // per-client figures.
        all.ms.insert(all.ms.end(), r.ms.begin(), r.ms.end());
      }
      std::printf("| %s | %s | %d | %.0f | %.3f | %.3f | %llu |\n", run.label,
                  std::string(run.kind) == "RSA2048" ? "RS256" : "ES256", n,
                  static_cast<double>(all.done) / elapsed, pct(all.ms, 0.5), pct(all.ms, 0.99),
                  static_cast<unsigned long long>(all.failed));
    }
  }
  return 0;
}
