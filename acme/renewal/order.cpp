/*
 * Builds the plan for a certificate order: what would be asked, what blocks it and what deserves a
 * warning. Once ACME is known to be usable, planOrder goes on past a blocker, so a caller sees the
 * problems together. Names are normalised once, and the name checks, the challenge planners and
 * the sentence describing the order all work from that list. The challenge picks the planner,
 * which appends to the same Plan. servedNote stands apart and words whether the admin site would
 * use the certificate.
 */
#include "acme/renewal/order.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "acme/client/providers.h"
#include "acme/client/solvers.h"
#include "acme/dnsprovider/credential.h"
#include "internal/base/text.h"
#include "internal/dns/resolver.h"
#include "pki/names.h"

namespace acmerenewal {

namespace {

constexpr std::string_view kChallenges = "http-01, dns-01, tls-alpn-01";

// CanonicalIP gives an empty string for text that is no address, so a non-empty result is the
// test.
bool isAddress(const std::string& name) { return !dns::CanonicalIP(name).empty(); }

void planHTTP01(Plan& p, const orderDeps& d, const orderArgs& a, const orderRecord& r) {
  if (!a.DNSProvider.empty()) p.block("stray-dns-provider", "dns_provider is for dns-01");
  for (const auto& n : r.names) {
    if (n.starts_with("*."))
      p.block("wildcard-needs-dns", "{} is a wildcard, which only dns-01 can prove", n);
  }
  if (auto err = acmecert::Webroot(d.webroot).Available()) p.block("webroot", "{}", err.Text());
}

// Problems tied to one name are blocked first and the summed wait last, so the wait is the first
// blocker here only when each name passed its own checks.
void planDNS01(Plan& p, const orderDeps& d, const orderArgs& a, const orderRecord& r) {
  for (const auto& n : r.names) {
    if (isAddress(n)) {
      p.block("address-needs-http", "{} is an address, which dns-01 cannot prove; use http-01", n);
      // An address has no provider to look up, so the remaining steps are skipped and it gets this
      // one blocker.
      continue;
    }
    auto c = d.dns.For(n, a.DNSProvider);
    if (!c) {
      p.block("no-dns-provider",
              "{}; DNS providers are configured in the acme section of the agent's configuration",
              c.error().Text());
      continue;
    }
    if (auto err = dnsprovider::CheckCredential(*c)) p.block("dns-credential", "{}", err.Text());
  }
  if (auto err = propagationCheck(d.dns, r.names, a.DNSProvider))
    p.block("propagation-too-long", "{}", err.Text());
}

void planChallenge(Plan& p, const orderDeps& d, const orderArgs& a, const orderRecord& r) {
  if (a.Challenge == "http-01") {
    planHTTP01(p, d, a, r);
  } else if (a.Challenge == "dns-01") {
    planDNS01(p, d, a, r);
  } else if (a.Challenge == "tls-alpn-01") {
    p.block("tls-alpn-not-built",
            "tls-alpn-01 is not built: nginx holds port 443 on every appliance, so nothing here can answer "
            "on it; use http-01 or dns-01");
  } else {
    p.block("bad-challenge", "challenge {} is not one of {}", base::QuoteN(a.Challenge, 20), kChallenges);
  }
  if (!d.configNote.empty()) p.warn("config", "{}", d.configNote);
}

// Staging is tested first, so a test directory never gets the transparency warning, and a custom
// directory that is not staging gets neither.
void orderWarnings(Plan& p, const acmecert::Account& acct) {
  if (acct.Staging) {
    auto row = acmecert::Lookup(acct.Provider);
    p.warn("staging", "{} is a test directory: its certificates are trusted by nothing",
           row ? row->Title : "");
  } else if (acct.Provider != "custom") {
    p.warn("certificate-transparency",
           "a public CA publishes every name in its certificates in Certificate Transparency logs, "
           "permanently and for anyone to read; keep internal names on the installation authority");
  }
}

}  // namespace

std::vector<std::string> normalNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : names) {
    std::string n = base::LowerASCII(base::TrimSpace(raw));
    if (n.ends_with('.')) n.pop_back();
    if (std::string ip = dns::CanonicalIP(n); !ip.empty()) n = std::move(ip);
    // insert copies n into the set before the move, and the first copy of a name keeps its place
    // in the order.
    if (seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

base::Error propagationCheck(const dnsprovider::Set& dns, const std::vector<std::string>& names,
                             const std::string& wanted) {
  long long total = 0;
  for (const auto& n : names) {
    // Addresses and names without a provider add nothing to the sum; planDNS01 has already blocked
    // both by the time it calls this.
    if (isAddress(n)) continue;
    if (auto c = dns.For(n, wanted)) total += c->Propagation().count();
  }
  // A total equal to the limit passes: 16 names at 15 seconds make 240, while 17 make 255 and are
  // refused.
  if (total <= kMaxPropagationSeconds) return {};
  return base::Fail(
      "dns-01 would wait {} seconds for DNS propagation (one wait per name), more than the {} seconds an "
      "order may spend waiting; lower propagationSeconds or order fewer names at once",
      total, kMaxPropagationSeconds);
}

std::pair<Plan, orderRecord> planOrder(const orderDeps& d, const orderArgs& a) {
  Plan p;
  orderRecord r;
  // available holds an error when ACME cannot be used, so true here means unusable. The plan then
  // carries this single blocker, an empty would and an empty record.
  if (d.available) {
    p.offered = false;
    p.block("not-offered", "{}", d.available.Text());
    return {std::move(p), std::move(r)};
  }

  checkNewStoreName(p, d.store, a.Name);

  if (!a.Purpose.empty() && a.Purpose != "server") {
    p.block("bad-purpose", "ACME certificates are for servers; purpose must be server");
  }

  auto acct = d.accounts.Get(a.Provider);
  if (acct) {
    r.account = acct->first;
    r.key = acct->second;
  } else {
    p.block("no-account", "{}; register it first with acme.account_register", acct.error().Text());
  }

  r.names = normalNames(a.Names);
  // The count is taken on the names as sent, not on the normalised list: 33 names that shrink to
  // 31 after duplicates are dropped are still refused.
  if (a.Names.empty() || a.Names.size() > kMaxOrderNames) {
    p.block("bad-names", "names: send 1 to {} names ({} were sent)", kMaxOrderNames, a.Names.size());
  }
  for (const auto& n : r.names) {
    if (auto err = pki::CheckIssueName(n)) p.block("bad-names", "{}", err.Text());
  }

  planChallenge(p, d, a, r);
  // Without an account there is no provider to judge, so these warnings are skipped. They follow
  // the configuration warning that planChallenge may add.
  if (acct) orderWarnings(p, r.account);

  std::string place;
  if (a.Challenge == "http-01") {
    place = " from " + d.webroot + ", which nginx serves at /.well-known/acme-challenge/ on port 80";
  } else if (a.Challenge == "dns-01") {
    place = " with a TXT record through the DNS provider";
  }
  // Written even when blockers were found, so it falls back to the requested account name and "its
  // directory" when no account was read. With another challenge, place stays empty.
  p.would = fmt::format(
      "ask {} ({}) for a certificate for {}, answering {}{}, with a new ECDSA P-256 key made here; keep it "
      "as {} (source acme) with its key 0600 in {}; it is renewed with a third of its life left, keeping the "
      "key, and if renewal fails near its end the installation authority's certificate for the same names "
      "takes its place. The CA is reached only on confirm",
      acct ? r.account.Provider : a.Provider, acct ? r.account.Directory : "its directory",
      fmt::join(r.names, ", "), a.Challenge, place, a.Name, d.store.Dir);
  return {std::move(p), std::move(r)};
}

std::string servedNote(const std::vector<std::string>& names, const std::vector<std::string>& own,
                       bool done) {
  // The set drops duplicates and sorts, so the closing sentence lists the machine's names
  // alphabetically, while matches keep the order of names. The comparison is exact, so both lists
  // need the same normal form.
  std::set<std::string> ownSet(own.begin(), own.end());
  std::vector<std::string> matches;
  for (const auto& n : names) {
    if (ownSet.count(n) != 0) matches.push_back(n);
  }
  if (!matches.empty()) {
    return fmt::format(
        "the admin site {} it for {} from its next start, in preference to the installation authority's "
        "certificate (a certificate chosen in the admin UI still comes first); to serve it now, restart the "
        "admin UI with host.service_restart quorvane_admin_ui, which reloads nginx itself",
        done ? "will serve" : "would serve", fmt::join(matches, ", "));
  }
  return fmt::format(
      "it names none of this machine's own names ({}), so the admin site does not serve it; run cert.list to "
      "find its files and point a service at them",
      fmt::join(ownSet, ", "));
}

}  // namespace acmerenewal
