// The agent's ACME endpoint as clients meet it (not a test; run it by hand):
//
//   build/bench/bench_acme_endpoint [--clients 1,8] [--rounds 3]
//                                   [--lego | --issuance | --memory | --pebble]
//                                   [--server-cpus 2-3] [--client-cpus 4-7]
//                                   [--orders 800]
//
// --lego (the default): lego runs at once, each with a fresh account and
// one http-01 name, through nginx's /acme/ to the endpoint as the agent
// serves it (issuing from an installation authority in a temporary
// directory), then the same against pebble (no pause before validating, no
// refused nonces); nginx serves the web root both validate through, and
// bind9 resolves the name for pebble. It prints each batch's wall time, the
// median of the rounds.
//
// --issuance: whole issuances a second by clients that never wait (the
// http-01 answers come from memory), through the endpoint's listener
// without nginx, 1 and 8 clients, 800 issuances on a fresh endpoint each
// round, the endpoint on --server-cpus and the clients on --client-cpus.
//
// --memory: the endpoint's resident memory with its tables full, all filled
// through its listener: 1,000 accounts, 1,000 unexpired orders each issued
// (an authorization, a challenge and a chain each) and 10,000 nonces.
//
// --pebble: the same whole issuances beside pebble, same steps (new order,
// authorization, challenge, poll, finalize, through bench/acmeflow.h, which
// finds each server's URLs in its directory), the endpoint in this process
// on its listener and pebble (over HTTPS, as it only speaks that) both on
// --server-cpus, the clients on --client-cpus; neither fetches an http-01
// answer (the endpoint's come from memory, pebble runs with
// PEBBLE_VA_ALWAYS_VALID). 800 issuances a run at each number of clients, a
// fresh endpoint (under its 1,000 unexpired orders) and a fresh pebble each
// run; it prints orders a second, min / median / max over the rounds, and
// the endpoint's rate as times pebble's in the same round.
//
// --orders sets the issuances of a run of --issuance and --pebble (800, at
// most 1,000): pebble can hang for good under concurrent clients, and a
// shorter run is more likely to end before it does.
//
// Every peer listens on 127.0.0.1 above port 20000 in a temporary directory
// and is stopped by its pid.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "acme/client/testing/peers.h"
#include "acme/jose/base64url.h"
#include "acme/server/endpoint/endpoint.h"
#include "acme/server/listen/listen.h"
#include "acme/server/testing/client.h"
#include "acme/server/testing/front.h"
#include "bench/acmeflow.h"
#include "bench/loadclient.h"
#include "internal/fsutil/fileid.h"
#include "internal/proc/run.h"
#include "pki/authority.h"
#include "testsupport/pki.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int fail(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}

// The endpoint as the agent serves it, for names under "internal", with an
// installation authority of its own in dir; validations go through get.
base::Result<std::unique_ptr<acmeserver::Listening>> serveEndpoint(const std::string& dir,
                                                                   const std::string& listen,
                                                                   const std::string& baseURL,
                                                                   acmeserver::HTTPGetter get) {
  base::Made made;
  auto created = pki::Create(dir + "/authority", "bench", {}, base::Time::Now(), made);
  if (!created) return created.error();
  // A reading of files whose modification second is within two of the
  // reading's is not kept (a same-size rewrite in that time would not
  // show), so for up to three seconds an authority is opened again for
  // every issuance. A served authority is older than that; the run starts
  // once this one is.
  std::this_thread::sleep_for(std::chrono::seconds(fsutil::kRacySeconds + 1) + std::chrono::milliseconds(50));
  acmeserver::endpointDeps d;
  d.authorityDir = dir + "/authority";
  d.fqdn = "bench.example.internal";
  d.ownNames = acmeserver::ownNames(d.fqdn, "bench");
  d.now = base::Time::Now;
  d.settings.Listen = listen;
  d.settings.BaseURL = baseURL;
  d.endpointGet = std::move(get);
  // The log lives as long as the endpoint; its last line says why it did
  // not start.
  auto log = std::make_shared<std::string>();
  auto served = acmeserver::serveACMEEndpoint([log](std::string_view l) { *log = l; }, d);
  if (!served) return base::Error::New(*log);
  return served;
}

// n lego runs at once, each with an account of its own; the batch's time.
base::Result<double> legoBatch(const std::string& directory, const std::string& caFile,
                               const std::string& webroot, const std::string& dir, int n) {
  std::vector<std::thread> runs;
  std::vector<std::string> errors(n);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    runs.emplace_back([&, i] {
      std::string path = dir + "/lego-" + std::to_string(i);
      auto out = proc::Run(
          {.argv = {testsupport::Program("lego"), "--server", directory, "--path", path, "--email",
                    "ops@example.test", "--accept-tos", "-k", "ec256", "--domains", "host.internal", "--http",
                    "--http.webroot", webroot, "run"},
           .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir, "LEGO_CA_CERTIFICATES=" + caFile},
           .timeout = 120s});
      if (!out) {
        errors[i] = out.error().Text();
      } else if (out->exit_code != 0) {
        errors[i] = out->output;
      }
    });
  }
  for (auto& t : runs) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& e : errors) {
    if (!e.empty()) return base::Fail("lego failed: {}", e);
  }
  return secs;
}

// The median batch time of rounds batches of n, each in a fresh directory.
base::Result<double> legoMedian(const std::string& directory, const std::string& caFile,
                                const std::string& webroot, int n, int rounds) {
  std::vector<double> secs;
  for (int r = 0; r < rounds; ++r) {
    testsupport::TempDir runDir;
    auto s = legoBatch(directory, caFile, webroot, runDir.path(), n);
    if (!s) return s.error();
    secs.push_back(*s);
  }
  std::sort(secs.begin(), secs.end());
  return secs[secs.size() / 2];
}

int lego(const std::vector<int>& clients, int rounds) {
  testsupport::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);  // nginx's workers read the web root
  for (auto d : {"named", "www", "web", "front", "pebble", "endpoint"}) tmp.Mkdir(d);
  ::chmod(tmp.Sub("www").c_str(), 0777);  // lego writes the answers, nginx reads them
  auto named = acmecert::testing::Named::Start(tmp.Sub("named"), "internal");
  if (!named) return fail(named.error());
  auto web = acmecert::testing::WebRoot::Start(tmp.Sub("web"), tmp.Sub("www"));
  if (!web) return fail(web.error());
  const std::string dial = "127.0.0.1:" + std::to_string((*web)->port());

  // nginx goes first, towards the port the endpoint then takes.
  const std::string listen = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto front = acmeserver::testing::Front::Start(listen, tmp.Sub("front"));
  if (!front) return fail(front.error());
  auto ep = serveEndpoint(
      tmp.Sub("endpoint"), listen, (*front)->base(),
      [dial](const acmeserver::Task& t, std::string host, std::string token, acmeserver::Fetched done) {
        acmeserver::HTTPGetVia(t, dial, std::move(host), std::move(token), std::move(done));
      });
  if (!ep) return fail(ep.error());

  auto pebble = acmecert::testing::Pebble::Start(tmp.Sub("pebble"), {.httpPort = (*web)->port(),
                                                                     .dnsPort = (*named)->port(),
                                                                     .authzReuse = 0});
  if (!pebble) return fail(pebble.error());

  for (int n : clients) {
    auto ours = legoMedian((*front)->base() + "/directory", (*front)->caFile(), tmp.Sub("www"), n, rounds);
    if (!ours) return fail(ours.error());
    auto theirs = legoMedian((*pebble)->Directory(), (*pebble)->caFile(), tmp.Sub("www"), n, rounds);
    if (!theirs) return fail(theirs.error());
    std::printf("%d lego run%s at once: endpoint %.2f s, pebble %.2f s (median of %d)\n", n,
                n == 1 ? "" : "s", *ours, *theirs, rounds);
  }
  return 0;
}

// The resident set of this process in KiB.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

constexpr const char* kBase = "https://acme.lan/acme";

// serveEndpoint on 127.0.0.1 with its threads on serverCPUs, answering
// validations from responder; the calling thread, and the clients it starts
// after, go on on clientCPUs.
base::Result<std::unique_ptr<acmeserver::Listening>> servePinned(const std::string& dir,
                                                                 acmeserver::testing::Responder& responder,
                                                                 const std::string& serverCPUs,
                                                                 const std::string& clientCPUs) {
  benchload::Pin(serverCPUs);
  auto ep = serveEndpoint(dir, "127.0.0.1:0", kBase, responder.Getter());
  benchload::Pin(clientCPUs);
  return ep;
}

// One whole issuance by a client that never waits: new order, the http-01
// answer set, the challenge, the authorization read until valid, finalize.
base::Error issueOne(acmeserver::testing::Driver& client, const acmeserver::testing::Account& a,
                     const std::string& name, acmeserver::testing::Responder& responder) {
  using namespace acmeserver::testing;
  auto as = [&](const std::string& url, const std::string& payload) {
    return client.Post(a.key, url.substr(std::string_view(kBase).size()), payload, a.kid);
  };
  auto o = Read<OrderView>(
      client.Post(a.key, "/new-order", R"({"identifiers":[{"type":"dns","value":")" + name + "\"}]}", a.kid));
  if (o.authorizations.empty()) return base::Fail("the order of {} was not made", name);
  auto az = Read<AuthzView>(as(o.authorizations[0], ""));
  responder.Set(az.challenges.at(0).token, KeyAuthorization(a, az.challenges.at(0).token));
  as(az.challenges.at(0).url, "{}");
  for (int tries = 0; Read<AuthzView>(as(o.authorizations[0], "")).status == "pending"; ++tries) {
    if (tries > 100000) return base::Fail("{} was not validated", name);
  }
  std::string csr = jose::Base64URL(testsupport::CSR({.cn = "", .sans = {"DNS:" + name}}));
  auto done = Read<OrderView>(as(o.finalize, R"({"csr":")" + csr + "\"}"));
  if (done.status != "valid") return base::Fail("{} was not issued", name);
  return {};
}

int memory() {
  testsupport::TempDir tmp;
  // Every validation is answered from memory, with no fetch.
  acmeserver::testing::Responder responder;
  auto ep = serveEndpoint(tmp.path(), "127.0.0.1:0", kBase, responder.Getter());
  if (!ep) return fail(ep.error());
  using namespace acmeserver::testing;
  Driver client(OverHTTP((*ep)->Addr()), kBase);
  const long before = rssKiB();
  auto t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    Account a{NewKey("P-256"), ""};
    a.kid = client.Register(a.key);
    if (auto err = issueOne(client, a, "h" + std::to_string(i) + ".internal", responder)) return fail(err);
  }
  for (int i = 0; i < 10000; ++i) client.Nonce();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const long after = rssKiB();
  std::printf(
      "tables full (1,000 accounts, 1,000 issued orders, 10,000 nonces, filled in %.1f s): resident %.1f "
      "MiB, %.1f MiB more than before filling\n",
      secs, after / 1024.0, (after - before) / 1024.0);
  return 0;
}

// n clients at once, each on a thread of its own, client c making its
// issuances i = 0 .. perClient-1 through one(c, i) until one fails; the
// issuances a second, or the first failure.
base::Result<double> runClients(int n, int perClient, const std::function<base::Error(int, int)>& one) {
  std::vector<std::string> errors(n);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int c = 0; c < n; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < perClient && errors[c].empty(); ++i) {
        if (auto err = one(c, i)) errors[c] = err.Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& e : errors) {
    if (!e.empty()) return base::Error::New(e);
  }
  return n * perClient / secs;
}

// n clients at once, each with an account and a connection of its own,
// issuing perClient certificates one after another on a fresh endpoint
// (under its 1,000 unexpired orders), rounds times; the endpoint's threads
// on serverCPUs, the clients' on clientCPUs.
int issuance(const std::vector<int>& clients, int rounds, int orders, const std::string& serverCPUs,
             const std::string& clientCPUs) {
  using namespace acmeserver::testing;
  std::printf("endpoint on cpus %s, clients on cpus %s, %d issuances a run\n",
              serverCPUs.empty() ? "all" : serverCPUs.c_str(), clientCPUs.empty() ? "all" : clientCPUs.c_str(),
              orders);
  for (int n : clients) {
    const int perClient = std::max(1, orders / n);
    std::vector<double> rates;
    for (int r = 0; r < rounds; ++r) {
      testsupport::TempDir tmp;
      Responder responder;
      auto ep = servePinned(tmp.path(), responder, serverCPUs, clientCPUs);
      if (!ep) return fail(ep.error());
      std::vector<std::unique_ptr<Driver>> drivers;
      std::vector<Account> accounts;
      for (int c = 0; c < n; ++c) {
        drivers.push_back(std::make_unique<Driver>(OverHTTP((*ep)->Addr()), kBase));
        accounts.push_back({NewKey("P-256"), ""});
        accounts.back().kid = drivers.back()->Register(accounts.back().key);
      }
      auto rate = runClients(n, perClient, [&](int c, int i) {
        std::string name = "c" + std::to_string(c) + "-" + std::to_string(i) + ".internal";
        return issueOne(*drivers[c], accounts[c], name, responder);
      });
      if (!rate) return fail(rate.error());
      rates.push_back(*rate);
    }
    std::sort(rates.begin(), rates.end());
    std::printf("%d client%s: %.0f / %.0f / %.0f issuances a second (min / median / max of %d)\n", n,
                n == 1 ? "" : "s", rates.front(), rates[rates.size() / 2], rates.back(), rounds);
  }
  return 0;
}

// n clients at once against one server, each with an account and a
// connection of its own, perClient issuances each; orders a second.
base::Result<double> flowBatch(const std::function<benchacme::Transport()>& connect, const std::string& base,
                               const std::string& directory, const benchacme::Flow::Answer& answer, int n,
                               int perClient, const std::string& tag, std::atomic<int>* progress = nullptr) {
  std::vector<std::unique_ptr<benchacme::Flow>> flows;
  std::vector<acmeserver::testing::Account> accounts;
  for (int c = 0; c < n; ++c) {
    flows.push_back(std::make_unique<benchacme::Flow>(connect(), base));
    if (auto err = flows.back()->Open(directory)) return err;
    auto a = flows.back()->Register();
    if (!a) return a.error();
    accounts.push_back(std::move(*a));
  }
  return runClients(n, perClient, [&](int c, int i) {
    std::string name = tag + "-c" + std::to_string(c) + "-" + std::to_string(i) + ".internal";
    base::Error err = flows[c]->Issue(accounts[c], name, answer);
    if (progress != nullptr) ++*progress;
    return err;
  });
}

int besidePebble(const std::vector<int>& clients, int rounds, int orders, const std::string& serverCPUs,
                 const std::string& clientCPUs) {
  using namespace acmeserver::testing;
  const acmecert::testing::PebbleOptions pebbleOptions{
      .httpPort = FreePort(), .dnsPort = FreePort(), .authzReuse = 0, .env = {"PEBBLE_VA_ALWAYS_VALID=1"}};
  int hangs = 0;
  // One run against a fresh pebble on the server processors (its store
  // only grows, and some of its lookups walk all of it). pebble can hang
  // for good under concurrent clients (everything waiting on its memory
  // store's lock); a run that makes no progress for 20 seconds stops it
  // and starts again, at most three times.
  auto pebbleRun = [&](int n, const std::string& tag) -> base::Result<double> {
    for (int attempt = 0; attempt < 3; ++attempt) {
      testsupport::TempDir dir;
      benchload::Pin(serverCPUs);
      auto pebble = acmecert::testing::Pebble::Start(dir.path(), pebbleOptions);
      benchload::Pin(clientCPUs);
      if (!pebble) return pebble.error();
      const std::string directory = (*pebble)->Directory();
      const std::string base = directory.substr(0, directory.size() - 4);  // without "/dir"
      const int port = std::stoi(base.substr(base.rfind(':') + 1));
      const std::string caFile = (*pebble)->caFile();
      std::atomic<int> progress{0};
      std::atomic<bool> over{false};
      bool hung = false;
      std::thread watchdog([&] {
        int last = -1;
        auto since = Clock::now();
        while (!over) {
          std::this_thread::sleep_for(100ms);
          if (progress != last) {
            last = progress;
            since = Clock::now();
          } else if (Clock::now() - since > 20s) {
            hung = true;
            pebble->reset();  // stops it by its pid; the clients' reads fail
            return;
          }
        }
      });
      auto rate = flowBatch([&] { return benchacme::OverHTTPS(port, caFile); }, base, "/dir",
                            [](const std::string&, const std::string&) {}, n, std::max(1, orders / n),
                            tag + "-" + std::to_string(attempt), &progress);
      over = true;
      watchdog.join();
      if (!hung) return rate;
      ++hangs;
      std::fprintf(stderr, "pebble hung at %d clients after %d issuances; once more\n", n, progress.load());
    }
    return base::Error::New("pebble hung three times in a row");
  };

  std::printf("endpoint and pebble on cpus %s, clients on cpus %s, %d issuances a run\n",
              serverCPUs.empty() ? "all" : serverCPUs.c_str(), clientCPUs.empty() ? "all" : clientCPUs.c_str(),
              orders);
  std::printf("%8s %30s %30s %22s\n", "clients", "endpoint orders/s", "pebble orders/s", "times pebble");
  int run = 0;
  for (int n : clients) {
    std::vector<double> ours, theirs, times;
    for (int r = 0; r < rounds; ++r, ++run) {
      testsupport::TempDir epDir;
      Responder responder;
      auto ep = servePinned(epDir.path(), responder, serverCPUs, clientCPUs);
      if (!ep) return fail(ep.error());
      const std::string addr = (*ep)->Addr();
      auto mine = flowBatch([&] { return OverHTTP(addr); }, kBase, "/directory",
                            [&](const std::string& token, const std::string& ka) { responder.Set(token, ka); }, n,
                            std::max(1, orders / n), "e" + std::to_string(run));
      if (!mine) return fail(mine.error());
      auto peer = pebbleRun(n, "p" + std::to_string(run));
      if (!peer) return fail(peer.error());
      ours.push_back(*mine);
      theirs.push_back(*peer);
      times.push_back(*mine / *peer);
    }
    auto spread = [](std::vector<double> v, const char* f) {
      std::sort(v.begin(), v.end());
      char b[96];
      std::snprintf(b, sizeof b, f, v.front(), v[v.size() / 2], v.back());
      return std::string(b);
    };
    std::printf("%8d %30s %30s %22s\n", n, spread(ours, "%.0f / %.0f / %.0f").c_str(),
                spread(theirs, "%.0f / %.0f / %.0f").c_str(), spread(times, "%.2f / %.2f / %.2f").c_str());
  }
  if (hangs > 0) std::printf("pebble hung %d time%s and was run again\n", hangs, hangs == 1 ? "" : "s");
  return 0;
}

std::vector<int> parseList(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, ',');) out.push_back(std::stoi(part));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> clients{1, 8};
  int rounds = 3;
  int orders = 800;
  std::string mode = "lego";
  std::string serverCPUs = "2-3", clientCPUs = "4-7";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--clients" && i + 1 < argc) {
      clients = parseList(argv[++i]);
    } else if (a == "--server-cpus" && i + 1 < argc) {
      serverCPUs = argv[++i];
    } else if (a == "--client-cpus" && i + 1 < argc) {
      clientCPUs = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--orders" && i + 1 < argc) {
      // A fresh endpoint holds 1,000 unexpired orders at most.
      orders = std::clamp(std::atoi(argv[++i]), 1, 1000);
    } else if (a == "--lego" || a == "--memory" || a == "--issuance" || a == "--pebble") {
      mode = a.substr(2);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--clients 1,8] [--rounds 3] [--lego | --issuance | --memory | --pebble]\n"
                   "          [--server-cpus 2-3] [--client-cpus 4-7] [--orders 800]\n",
                   argv[0]);
      return 2;
    }
  }
  if (mode == "memory") return memory();
  if (mode == "issuance") return issuance(clients, rounds, orders, serverCPUs, clientCPUs);
  if (mode == "pebble") return besidePebble(clients, rounds, orders, serverCPUs, clientCPUs);
  return lego(clients, rounds);
}
