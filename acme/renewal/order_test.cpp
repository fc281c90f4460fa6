/*
 * Checks order planning against a real store, account directory and web root built in a temporary
 * directory, with no network use. The OrderPlan fixture prepares the dependencies, good() gives
 * arguments that pass, and each table case changes one or both before planOrder runs. The table
 * looks at the first blocker, which pins down the order of the checks as well as their wording.
 * Separate tests cover repeated blockers, the would sentence with its warnings, name normalising
 * and the served note.
 */
#include "acme/renewal/order.h"

#include <functional>

#include <gtest/gtest.h>

#include "acme/renewal/testing/entries.h"
#include "internal/fsutil/files.h"
#include "pki/authority.h"
#include "testsupport/tempdir.h"

namespace acmerenewal {
namespace {

// A store holding "taken", accounts "pebble" (custom), "le-staging" and "le",
// a web root, and DNS providers "cf" (cloudflare, example.com, default wait),
// "ns" (rfc2136, internal.test, no wait) and "loose" whose credential others
// may read (loose.test).
class OrderPlan : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  orderDeps d;

  OrderPlan() {
    d.store = certstore::Store{tmp.Sub("certificates")};
    d.accounts = acmecert::Accounts{tmp.Sub("acme/accounts")};
    d.webroot = tmp.Sub("webroot");
    // These helpers return an error that tests true when something failed, so EXPECT_FALSE means
    // success.
    EXPECT_FALSE(fsutil::MkdirAll(d.webroot, 0755));
    testing::addEntry(d.store, {.name = "taken", .names = {"t.example.com"}});
    account("pebble", "custom", false);
    account("le-staging", "letsencrypt-staging", true);
    account("le", "letsencrypt", false);
    EXPECT_FALSE(fsutil::WriteFileAtomic(tmp.Sub("cf.token"), "token-value\n", 0600));
    EXPECT_FALSE(fsutil::WriteFileAtomic(tmp.Sub("loose.token"), "token-value\n", 0644));
    d.dns.push_back(provider("cf", "cloudflare", "example.com", "cf.token"));
    // Shares cf.token, whose mode 0600 passes the credential check, so cases in this zone are not
    // stopped by the credential.
    d.dns.push_back(provider("ns", "rfc2136", "internal.test", "cf.token"));
    // back() is the provider just added, so these three lines must run before "loose" is pushed.
    // The zero wait lets 32 names pass the propagation limit.
    d.dns.back().PropagationSeconds = 0;
    d.dns.back().Server = "127.0.0.1:20053";
    d.dns.back().TSIGKeyName = "k";
    d.dns.push_back(provider("loose", "cloudflare", "loose.test", "loose.token"));
  }

  dnsprovider::Config provider(const std::string& name, const std::string& type, const std::string& zone,
                               const std::string& credential) {
    dnsprovider::Config c;
    c.Name = name;
    c.Type = type;
    c.Zones = {zone};
    c.CredentialFile = tmp.Sub(credential);
    return c;
  }

  // A void helper, because ASSERT macros return from the function they stand in and cannot be used
  // in a constructor. A failed one ends this helper, not the fixture's constructor that called it.
  void account(const std::string& name, const std::string& provider, bool staging) {
    auto key = pki::NewServiceKey();
    ASSERT_TRUE(key.ok());
    acmecert::Account a;
    a.Name = name;
    a.Provider = provider;
    // The account name ends the directory, so the would sentence shows which account was read.
    a.Directory = "https://127.0.0.1:14000/" + name;
    a.Staging = staging;
    a.URI = "https://127.0.0.1:14000/acct/1";
    a.KeyType = "ECDSA P-256";
    base::Made made;
    ASSERT_FALSE(d.accounts.Add(a, *key, made));
  }
};

// Gives distinct names from n0 up: numbered(2, "example.com") is n0.example.com and
// n1.example.com.
std::vector<std::string> numbered(int n, const std::string& zone) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back("n" + std::to_string(i) + "." + zone);
  return out;
}

// The baseline must plan without blockers, or each case built on it would report the wrong first
// blocker. Fields not named here stay empty.
orderArgs good() {
  return orderArgs{.Name = "web-public",
                   .Provider = "pebble",
                   .Names = {"www.example.com"},
                   .Challenge = "http-01"};
}

// One table row: args changes the good arguments, and deps, when set, changes the fixture's
// dependencies before planning.
struct Case {
  std::string name;
  std::function<void(orderArgs&)> args;
  std::string blocker;       // the first blocker's id; "" for none
  std::string message = "";  // its message, whole; "" to leave it unchecked
  std::function<void(orderDeps&)> deps = nullptr;
};

class Blockers : public OrderPlan, public ::testing::WithParamInterface<Case> {};

// Compares the first blocker alone, so a case may raise further ones unnoticed; a case with an
// empty blocker must raise none at all.
TEST_P(Blockers, FirstBlocker) {
  const Case& c = GetParam();
  orderArgs a = good();
  c.args(a);
  if (c.deps) c.deps(d);
  auto [p, r] = planOrder(d, a);
  if (c.blocker.empty()) {
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(p.blockers.empty()) << p.blockers.front().ID << ": " << p.blockers.front().Message;
    return;
  }
  ASSERT_FALSE(p.blockers.empty());
  EXPECT_EQ(p.blockers.front().ID, c.blocker);
  if (!c.message.empty()) {
    EXPECT_EQ(p.blockers.front().Message, c.message);
  }
}

// Sends 33 names of which 31 are distinct: the two added ones normalise to n0.example.com and
// n1.example.com. It shows that the limit applies before duplicates are dropped.
std::vector<std::string> with33Duplicates() {
  auto names = numbered(31, "example.com");
  names.push_back(" N0.Example.COM. ");
  names.push_back("n1.example.com");
  return names;
}

// The last argument names each test after its case, so case names must be unique and use letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Blockers,
    ::testing::Values(
        Case{"http01_ok", [](orderArgs&) {}, ""},
        Case{"dns01_wildcard_in_zone_ok",
             [](orderArgs& a) {
               // dns-01 accepts the wildcard that http-01 refuses. Both names fall to cf, and two
               // waits of 15 seconds are far below the limit.
               a.Challenge = "dns-01";
               a.Names = {"*.example.com", "example.com"};
             },
             ""},
        Case{"not_offered", [](orderArgs&) {}, "not-offered", "ACME is not set up on this agent",
             [](orderDeps& d) { d.available = base::Error::New("ACME is not set up on this agent"); }},
        Case{"bad_store_name", [](orderArgs& a) { a.Name = "Web Public"; }, "bad-name"},
        Case{
            "reserved_name", [](orderArgs& a) { a.Name = "quorvane-web"; }, "reserved-name",
            "names starting quorvane- are the ones this installation's authority keeps for its own services; "
            "choose another"},
        Case{"name_kept_already", [](orderArgs& a) { a.Name = "taken"; }, "exists",
             "a certificate named taken is kept already; choose another name"},
        Case{"client_purpose", [](orderArgs& a) { a.Purpose = "client"; }, "bad-purpose",
             "ACME certificates are for servers; purpose must be server"},
        Case{"no_account", [](orderArgs& a) { a.Provider = "nope"; }, "no-account",
             "no ACME account by that name is registered on this machine: nope; register it first with "
             "acme.account_register"},
        Case{"no_names", [](orderArgs& a) { a.Names = {}; }, "bad-names",
             "names: send 1 to 32 names (0 were sent)"},
        Case{"33_names_with_duplicates", [](orderArgs& a) { a.Names = with33Duplicates(); }, "bad-names",
             "names: send 1 to 32 names (33 were sent)"},
        Case{"32_names", [](orderArgs& a) { a.Names = numbered(32, "example.com"); }, ""},
        Case{"underscore_name", [](orderArgs& a) { a.Names = {"a_b.example.com"}; }, "bad-names"},
        Case{"dns_provider_with_http01", [](orderArgs& a) { a.DNSProvider = "cf"; }, "stray-dns-provider",
             "dns_provider is for dns-01"},
        Case{"wildcard_with_http01", [](orderArgs& a) { a.Names = {"*.example.com"}; }, "wildcard-needs-dns",
             "*.example.com is a wildcard, which only dns-01 can prove"},
        Case{"webroot_missing", [](orderArgs&) {}, "webroot", "",
             [](orderDeps& d) { d.webroot += "/missing"; }},
        Case{"address_with_dns01",
             [](orderArgs& a) {
               // The address is blocked before a provider is looked up, and the message shows its
               // canonical form because the plan works on normalised names.
               a.Challenge = "dns-01";
               a.Names = {"2001:0db8:0000:0000:0000:0000:0000:0001"};
             },
             "address-needs-http", "2001:db8::1 is an address, which dns-01 cannot prove; use http-01"},
        Case{"long_ipv6_with_http01",
             [](orderArgs& a) { a.Names = {"2001:0db8:0000:0000:0000:0000:0000:0001"}; }, ""},
        Case{"name_in_no_zone",
             [](orderArgs& a) {
               // No zone covers this name, so it adds no wait and the missing provider is what
               // gets reported.
               a.Challenge = "dns-01";
               a.Names = {"www.elsewhere.org"};
             },
             "no-dns-provider",
             "no configured dns provider may change a zone www.elsewhere.org is in; DNS providers are "
             "configured in the acme section of the agent's configuration"},
        Case{"credential_others_may_read",
             [](orderArgs& a) {
               // This zone belongs to "loose", whose token file was written with mode 0644.
               a.Challenge = "dns-01";
               a.Names = {"www.loose.test"};
             },
             "dns-credential"},
        Case{"16_names_at_cloudflare_default_wait",
             [](orderArgs& a) {
               // Sixteen waits of 15 seconds come to exactly 240, the largest total allowed.
               a.Challenge = "dns-01";
               a.Names = numbered(16, "example.com");
             },
             ""},
        Case{"17_names_at_cloudflare_default_wait",
             [](orderArgs& a) {
               // One name more gives 17 × 15 = 255 seconds. Each name has a provider and an
               // accepted credential, so the total is the first blocker.
               a.Challenge = "dns-01";
               a.Names = numbered(17, "example.com");
             },
             "propagation-too-long",
             "dns-01 would wait 255 seconds for DNS propagation (one wait per name), more than the 240 "
             "seconds an order may spend waiting; lower propagationSeconds or order fewer names at once"},
        Case{"32_names_without_wait",
             [](orderArgs& a) {
               // The "ns" provider waits 0 seconds, so the total is 0 even at the full count of 32
               // names.
               a.Challenge = "dns-01";
               a.Names = numbered(32, "internal.test");
             },
             ""},
        Case{"tls_alpn", [](orderArgs& a) { a.Challenge = "tls-alpn-01"; }, "tls-alpn-not-built"},
        Case{"no_challenge", [](orderArgs& a) { a.Challenge = ""; }, "bad-challenge",
             "challenge \"\" is not one of http-01, dns-01, tls-alpn-01"}),
    [](const auto& info) { return info.param.name; });

// The 31 good names and three bad ones make 34, giving one blocker for the count and one for each
// bad name. The upper-case name is still refused once lower-cased, because of its underscore.
TEST_F(OrderPlan, EveryBadNameHasItsOwnBlocker) {
  orderArgs a = good();
  a.Names = numbered(31, "example.com");
  a.Names.push_back("a_b.example.com");
  a.Names.push_back("UP_PER.example.com");
  a.Names.push_back("");
  auto [p, r] = planOrder(d, a);
  std::vector<std::string> ids;
  for (const auto& b : p.blockers) ids.push_back(b.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"bad-names", "bad-names", "bad-names", "bad-names"}));
  EXPECT_EQ(p.blockers[0].Message, "names: send 1 to 32 names (34 were sent)");
  // None of the 34 is a duplicate after normalising, and refused names stay in the record, the
  // empty one included.
  EXPECT_EQ(r.names.size(), 34u);
}

TEST_F(OrderPlan, WouldSentenceAndWarnings) {
  // This note stays set for the whole test, so each plan below carries the config warning first
  // and warnings about the account come after it.
  d.configNote = "the acme section of /etc/q.json: acme.webroot \"srv\" is not an absolute path";
  auto [p, r] = planOrder(d, good());
  EXPECT_TRUE(p.offered);
  // The sentence opens with the account's provider, "custom", and not with its name "pebble",
  // which appears here only through the directory.
  EXPECT_EQ(
      p.would,
      "ask custom (https://127.0.0.1:14000/pebble) for a certificate for www.example.com, answering http-01 "
      "from " +
          d.webroot +
          ", which nginx serves at /.well-known/acme-challenge/ on port 80, with a new ECDSA P-256 key made "
          "here; keep it as web-public (source acme) with its key 0600 in " +
          d.store.Dir +
          "; it is renewed with a third of its life left, keeping the key, and if renewal fails near its end "
          "the installation authority's certificate for the same names takes its place. The CA is reached "
          "only on confirm");
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_EQ(p.warnings[0].ID, "config");
  EXPECT_EQ(p.warnings[0].Message, d.configNote);
  EXPECT_EQ(r.account.Name, "pebble");
  EXPECT_TRUE(r.key);

  orderArgs a = good();
  a.Provider = "le-staging";
  // Assigning through std::tie replaces the whole plan and record, so warnings do not pile up from
  // one call to the next.
  std::tie(p, r) = planOrder(d, a);
  ASSERT_EQ(p.warnings.size(), 2u);
  EXPECT_EQ(p.warnings[1].ID, "staging");
  EXPECT_EQ(p.warnings[1].Message,
            "Let's Encrypt (staging) is a test directory: its certificates are trusted by nothing");

  // "le" is neither staging nor custom, so it takes the public CA branch.
  a.Provider = "le";
  std::tie(p, r) = planOrder(d, a);
  ASSERT_EQ(p.warnings.size(), 2u);
  EXPECT_EQ(p.warnings[1].ID, "certificate-transparency");

  // With no such account the warnings about it are skipped, leaving the config one, and the
  // sentence falls back to the requested name and "its directory".
  a.Provider = "nope";
  a.Challenge = "dns-01";
  std::tie(p, r) = planOrder(d, a);
  EXPECT_EQ(p.warnings.size(), 1u);
  EXPECT_NE(
      p.would.find("ask nope (its directory) for a certificate for www.example.com, answering dns-01 with a "
                   "TXT record through the DNS provider, with"),
      std::string::npos)
      << p.would;
}

TEST(NormalNames, Forms) {
  // Six inputs give four names: the first two merge, the IPv6 address is shortened, "" and " "
  // both become the one empty name kept, and the last loses its dot.
  EXPECT_EQ(
      normalNames({" WWW.Example.COM. ", "www.example.com", "2001:0DB8:0:0:0:0:0:1", "", " ", "a.example."}),
      (std::vector<std::string>{"www.example.com", "2001:db8::1", "", "a.example"}));
}

TEST(ServedNote, OwnNamesOrNot) {
  std::vector<std::string> own = {"host.example.com", "host"};
  // Matches follow the order of the certificate's names, and x.example.com is left out because it
  // is not one of the machine's own.
  EXPECT_EQ(
      servedNote({"x.example.com", "host.example.com", "host"}, own, false),
      "the admin site would serve it for host.example.com, host from its next start, in preference to the "
      "installation authority's certificate (a certificate chosen in the admin UI still comes first); to "
      "serve it now, restart the admin UI with host.service_restart quorvane_admin_ui, which reloads nginx "
      "itself");
  // The prefix compared is 33 characters long, enough to reach the word that done changes.
  EXPECT_EQ(servedNote({"host"}, own, true).substr(0, 33), "the admin site will serve it for ");
  // The machine's names come out sorted, so "host" precedes "host.example.com" although own lists
  // them the other way round.
  EXPECT_EQ(
      servedNote({"x.example.com"}, own, true),
      "it names none of this machine's own names (host, host.example.com), so the admin site does not serve "
      "it; run cert.list to find its files and point a service at them");
  // With no own names nothing can match, and the brackets are left empty.
  EXPECT_EQ(servedNote({"x.example.com"}, {}, false).substr(0, 46),
            "it names none of this machine's own names (), ");
}

}  // namespace
}  // namespace acmerenewal
