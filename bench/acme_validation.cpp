// Challenge validation under hostile load, the ACME server in process (not
// a test; run it by hand):
//
//   build/bench/bench_acme_validation [--stuck-only | --busy-only] [--validation-seconds 30]
//
// Stuck lookups: 24 http-01 validations (3 accounts, 8 each) whose names a
// name server on 127.0.0.1 never answers, then one honest validation whose
// name resolves to 127.0.0.1, where a responder answers its token; the time
// from its POST until its authorization reads "valid", beside the honest one
// alone. Lookups and fetches go the server's own way (HTTPGetLookingUp).
//
// Busy accounts: 20 accounts post 100 challenges each whose names never
// answer (each validation runs to its deadline, --validation-seconds); then
// an honest account posts one that answers at once, right after the flood
// and again later (its arrivals are spread over two deadlines). For each:
// whether it was taken and how long until its authorization read "valid";
// and what the busy accounts' refusals said (their Retry-After).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "acme/server/server.h"
#include "acme/server/testing/client.h"
#include "acme/server/testing/responder.h"
#include "internal/dns/resolver.h"
#include "internal/dns/testing/nameserver.h"

namespace {

using namespace acmeserver;
using namespace acmeserver::testing;
using clk = std::chrono::steady_clock;

double secondsSince(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

// The http-01 challenge of a new order of one name.
ChallengeView http01(Harness& h, const Account& a, const std::string& name, std::string& authz) {
  HTTPResponse w = h.Order(a, {name});
  authz = Read<OrderView>(w).authorizations.at(0);
  for (const auto& c : Read<AuthzView>(h.As(a, authz, "")).challenges) {
    if (c.type == "http-01") return c;
  }
  return {};
}

// Posts an honest challenge and waits (up to the deadline given) for its
// authorization to settle; the seconds it took, or what refused it.
std::string honestOnce(Harness& h, ListeningResponder& r, const std::string& name, std::chrono::seconds within) {
  Account a = h.NewAccount();
  std::string authz;
  ChallengeView c = http01(h, a, name, authz);
  r.Answer(c.token, KeyAuthorization(a, c.token));
  auto start = clk::now();
  HTTPResponse w = h.As(a, c.url, "{}");
  if (w.status != 200) return fmt::format("refused {} Retry-After {}", w.status, w.Get("Retry-After"));
  for (auto until = start + within; clk::now() < until;) {
    AuthzView v = Read<AuthzView>(h.As(a, authz, ""));
    if (v.status != "pending") return fmt::format("{} after {:.3f} s", v.status, secondsSince(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "still pending";
}

void stuckLookups() {
  dns::dnstest::FakeDNS ns;
  ListeningResponder responder;
  for (const char* n : {"alone.lan", "honest.lan"}) ns.AddA(n, {"127.0.0.1"});
  const dns::ResolverConfig resolver{{ns.addr()}, ""};
  Options o;
  o.HTTP01Only = true;
  const std::string port = std::to_string(responder.port());
  o.HTTPGet = [resolver, port](const Task& t, std::string host, std::string token, Fetched done) {
    HTTPGetLookingUp(t, resolver, port, std::move(host), std::move(token), std::move(done));
  };
  Harness h(std::move(o));
  std::printf("stuck lookups: the honest one alone: %s\n",
              honestOnce(h, responder, "alone.lan", std::chrono::seconds(60)).c_str());
  std::vector<Account> stuck;
  for (int a = 0; a < 3; ++a) {
    stuck.push_back(h.NewAccount());
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
      names.push_back(fmt::format("stuck{}-{}.lan", a, i));
      ns.Silence(names.back());
    }
    HTTPResponse w = h.Order(stuck.back(), names);
    for (const auto& authz : Read<OrderView>(w).authorizations) {
      for (const auto& c : Read<AuthzView>(h.As(stuck.back(), authz, "")).challenges) {
        if (c.type == "http-01") h.As(stuck.back(), c.url, "{}");
      }
    }
  }
  // Every stuck lookup is at the name server before the honest one starts.
  auto askedAll = [&] {
    std::vector<std::string> asked = ns.Asked();
    for (int a = 0; a < 3; ++a) {
      for (int i = 0; i < 8; ++i) {
        if (std::find(asked.begin(), asked.end(), fmt::format("stuck{}-{}.lan", a, i)) == asked.end()) return false;
      }
    }
    return true;
  };
  while (!askedAll()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("stuck lookups: the honest one beside 24 that never answer: %s\n",
              honestOnce(h, responder, "honest.lan", std::chrono::seconds(60)).c_str());
}

void busyAccounts(std::chrono::seconds deadline) {
  // Busy names never answer; honest ones are answered at once.
  auto bodies = std::make_shared<std::map<std::string, std::string>>();
  auto mu = std::make_shared<std::mutex>();
  Options o;
  o.HTTP01Only = true;
  o.ValidationTime = deadline;
  o.HTTPGet = [bodies, mu](const Task&, std::string host, std::string token, Fetched done) {
    if (!host.starts_with("honest")) return;
    std::string body;
    {
      std::lock_guard lock(*mu);
      body = (*bodies)[token];
    }
    done(body);
  };
  Harness h(std::move(o));
  auto flood = clk::now();
  size_t taken = 0, refused = 0;
  std::map<std::string, size_t> retryAfter;  // value to count
  for (int k = 0; k < 20; ++k) {
    Account a = h.NewAccount();
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back(fmt::format("busy{}-{}.lan", k, i));
    HTTPResponse w = h.Order(a, names);
    for (const auto& authz : Read<OrderView>(w).authorizations) {
      for (const auto& c : Read<AuthzView>(h.As(a, authz, "")).challenges) {
        if (c.type != "http-01") continue;
        HTTPResponse p = h.As(a, c.url, "{}");
        if (p.status == 200) {
          ++taken;
        } else {
          ++refused;
          ++retryAfter[std::string(p.Get("Retry-After"))];
        }
      }
    }
  }
  std::printf("busy accounts: 2000 posted in %.1f s: %zu taken, %zu refused; Retry-After:", secondsSince(flood),
              taken, refused);
  for (const auto& [v, n] : retryAfter) std::printf(" %s s x%zu", v.c_str(), n);
  std::printf("\n");

  // Honest arrivals, each on its own: right away, then spread over two
  // deadlines.
  const std::vector<std::chrono::seconds> arrivals = {std::chrono::seconds(0), deadline / 3, deadline,
                                                      deadline * 3 / 2, deadline * 2};
  std::vector<std::string> outcomes(arrivals.size());
  std::vector<std::thread> honest;
  for (size_t n = 0; n < arrivals.size(); ++n) {
    honest.emplace_back([&, n] {
      std::this_thread::sleep_until(flood + arrivals[n]);
      Account a = h.NewAccount();
      std::string authz;
      ChallengeView c = http01(h, a, fmt::format("honest{}.lan", n), authz);
      {
        std::lock_guard lock(*mu);
        (*bodies)[c.token] = KeyAuthorization(a, c.token);
      }
      auto start = clk::now();
      const double at = std::chrono::duration<double>(start - flood).count();
      HTTPResponse w = h.As(a, c.url, "{}");
      if (w.status != 200) {
        outcomes[n] = fmt::format("at {:.1f} s: refused {} Retry-After {}", at, w.status, w.Get("Retry-After"));
        return;
      }
      for (auto until = start + 4 * deadline; clk::now() < until;) {
        AuthzView v = Read<AuthzView>(h.As(a, authz, ""));
        if (v.status != "pending") {
          outcomes[n] = fmt::format("at {:.1f} s: {} after {:.1f} s", at, v.status, secondsSince(start));
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      outcomes[n] = fmt::format("at {:.1f} s: still pending", at);
    });
  }
  for (auto& t : honest) t.join();
  for (const auto& o : outcomes) std::printf("busy accounts: an honest account %s\n", o.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool stuck = true, busy = true;
  std::chrono::seconds deadline(30);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stuck-only") == 0) busy = false;
    if (std::strcmp(argv[i], "--busy-only") == 0) stuck = false;
    if (std::strcmp(argv[i], "--validation-seconds") == 0 && i + 1 < argc) {
      deadline = std::chrono::seconds(std::atoi(argv[++i]));
    }
  }
  if (stuck) stuckLookups();
  if (busy) busyAccounts(deadline);
  return 0;
}
