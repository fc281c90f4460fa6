// One-name http-01 orders against pebble, one at a time (not a test; run it
// by hand):
//
//   build/bench/bench_acme_order [--orders 20]
//
// It starts bind9 with a test zone, nginx serving the web root and pebble
// (no reuse of valid authorizations, so every order is validated afresh;
// pebble's random bad-nonce answers left on) on 127.0.0.1 above port 20000,
// registers one account, and orders a certificate for a new name each time:
// order, answer, validation, finalization and download, with the chain
// checked. It prints orders per minute and the time of each order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "acme/client/client.h"
#include "acme/client/problem.h"
#include "acme/client/testing/peers.h"
#include "pki/authority.h"
#include "testsupport/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int run(int orders) {
  testsupport::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);  // nginx's workers read the web root
  for (auto d : {"named", "nginx", "pebble"}) tmp.Mkdir(d);
  auto named = acmecert::testing::Named::Start(tmp.Sub("named"), "acme.test");
  if (!named) return std::fprintf(stderr, "%s\n", named.error().Text().c_str()), 1;
  auto web = acmecert::testing::WebRoot::Start(tmp.Sub("nginx"), tmp.Sub("www"));
  if (!web) return std::fprintf(stderr, "%s\n", web.error().Text().c_str()), 1;
  auto pebble = acmecert::testing::Pebble::Start(
      tmp.Sub("pebble"), {.httpPort = (*web)->port(), .dnsPort = (*named)->port(), .authzReuse = 0});
  if (!pebble) return std::fprintf(stderr, "%s\n", pebble.error().Text().c_str()), 1;

  acmecert::Client client{acmecert::NewHTTP((*pebble)->caFile())};
  pki::Key accountKey = *pki::NewServiceKey();
  auto ctx = [] { return deadline::Context::WithTimeout(deadline::Context(), 120s); };
  auto acct =
      client.Register(ctx(), {.Directory = (*pebble)->Directory(), .Key = accountKey, .AgreeTerms = true});
  if (!acct) return std::fprintf(stderr, "%s\n", acct.error().Text().c_str()), 1;
  auto solver = std::make_shared<acmecert::Webroot>(tmp.Sub("www"));

  std::vector<double> ms;
  int failed = 0;
  auto start = Clock::now();
  for (int i = 0; i < orders; ++i) {
    auto t0 = Clock::now();
    auto got = client.Obtain(ctx(), {.Directory = (*pebble)->Directory(),
                                     .AccountKey = accountKey,
                                     .AccountURI = acct->AccountURL,
                                     .Names = {"n" + std::to_string(i) + ".acme.test"},
                                     .Key = *pki::NewServiceKey(),
                                     .Solver = solver});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!got) {
      ++failed;
      std::fprintf(stderr, "order %d: %s\n", i, acmecert::Problem(got.error()).Line.c_str());
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(ms.begin(), ms.end());
  std::printf("%d orders (%d failed) in %.1f s: %.1f a minute; per order median %.0f ms, slowest %.0f ms\n",
              orders, failed, secs, 60.0 * (orders - failed) / secs, ms[ms.size() / 2], ms.back());
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int orders = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--orders") == 0) orders = std::max(1, std::atoi(argv[i + 1]));
  }
  return run(orders);
}
