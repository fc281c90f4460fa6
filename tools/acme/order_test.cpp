// acme.order at pebble: http-01 through nginx serving the web root, dns-01
// through bind9 with a TSIG key of each algorithm (a wildcard among the
// names). pebble's random bad-nonce answers are left on. And, without a CA,
// acme.order's schema, its cert.preflight branch, and which of its refusals
// are journalled.
#include "tools/acme/order.h"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "acme/client/testing/peers.h"
#include "internal/base/made.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/writer.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "testsupport/platform.h"
#include "testsupport/programs.h"
#include "tools/acme/fixture_test.h"

namespace tools::acme {
namespace {

using testing::ACME;
using testing::str;
namespace peers = acmecert::testing;

// Sends acme.order through the tool registry to real peers that are started once for a suite,
// while each test gets a fresh fixture of its own. The fixture's configuration file names those
// peers, and its account store already holds the account the orders use. Orders that succeed pass
// through one common check, which holds the reply, the store, the journal and the live index
// against each other. Two tests break one thing, a name that does not resolve or an index that
// cannot be written, and look at what remains. The last test starts no peer and works on schema,
// plan and journal alone.
const std::string kZone = "order.test";
// Each text serves as algorithm, dns provider name and part of other names. So hmac-sha256 has the
// key file hmac-sha256.key, the key name order-hmac-sha256 and, in Dns01, the names
// *.hmac-sha256.order.test and hmac-sha256.order.test.
const std::vector<std::string> kAlgorithms = {"hmac-sha256", "hmac-sha384", "hmac-sha512"};

class OrderAtPebble : public ::testing::Test {
 protected:
  // The order matters: pebble is told the ports of nginx and bind9 when it starts, so both must be
  // up before it. A failed ASSERT leaves this function at once, and the peers after it are not
  // started.
  static void SetUpTestSuite() {
    tmp = new testsupport::TempDir();
    // nginx's workers run as another user: they must reach the web root.
    ::chmod(tmp->path().c_str(), 0755);
    for (auto d : {"named", "nginx", "pebble", "www"}) tmp->Mkdir(d);
    ::chmod(tmp->Sub("www").c_str(), 0755);
    std::vector<peers::NamedKey> made;
    for (const auto& alg : kAlgorithms) {
      auto k = peers::MakeTSIGKey(alg, "order-" + alg);
      ASSERT_TRUE(k.ok()) << k.error().Text();
      tmp->Write(alg + ".key", k->keyFile, 0600);
      made.push_back(*k);
    }
    // One bind9 gets the keys of all the algorithms, so the same server takes the updates of every
    // dns provider configured in SetUp.
    auto n = peers::Named::Start(tmp->Sub("named"), {kZone}, made);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    named = n->release();
    auto w = peers::WebRoot::Start(tmp->Sub("nginx"), tmp->Sub("www"));
    ASSERT_TRUE(w.ok()) << w.error().Text();
    web = w->release();
    auto p = peers::Pebble::Start(tmp->Sub("pebble"), {.httpPort = web->port(), .dnsPort = named->port()});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pebble = p->release();
    auto root = pebble->RootPEM();
    ASSERT_TRUE(root.ok()) << root.error().Text();
    // The root that issued certificates lead to, kept for openssl verify in kept. The client's
    // trust in pebble's own listener comes from caFile instead; the two are not interchangeable.
    tmp->Write("pebble-root.pem", *root, 0644);
  }
  // Stops the peers in the reverse of their starting order, and removes the directory last because
  // they run out of it.
  static void TearDownTestSuite() {
    delete pebble;
    delete web;
    delete named;
    delete tmp;
  }

  // The ACME tools with the web root and a dns provider per algorithm,
  // trusting pebble, with an account "pebble" registered there.
  void SetUp() override {
    testsupport::SkipIfSuiteSkipped();
    if (pebble == nullptr) GTEST_SKIP() << "the peers did not start";
    std::string providers;
    for (const auto& alg : kAlgorithms) {
      // The first placeholder is the separator: empty for the first provider, a comma for the
      // later ones, so the list needs no trimming. The propagation wait can be zero because pebble
      // asks the very server that took the update.
      providers += fmt::format(
          R"({}{{"name": "{}", "type": "rfc2136", "zones": ["{}"], "credentialFile": "{}", "server": "{}",)"
          R"( "tsigKeyName": "order-{}", "tsigAlgorithm": "{}", "propagationSeconds": 0}})",
          providers.empty() ? "" : ", ", alg, kZone, tmp->Sub(alg + ".key"), named->server(), alg, alg);
    }
    a.configure(
        fmt::format(R"({{"acme": {{"webroot": "{}", "dnsProviders": [{}]}}}})", tmp->Sub("www"), providers));
    // This must follow configure, which replaces the whole of cd.acme and would drop a client set
    // earlier. The second rebuild then makes the rows anew over the changed wiring.
    a.f.cd.acme.client = acmecert::Client{acmecert::NewHTTP(pebble->caFile())};
    a.rebuild();
    // Registers with the client and the account store directly, not through acme.account_register,
    // so the tests begin with no tool call journalled.
    base::Error err = pebble->RegisterAccount(a.f.cd.acme.client, a.f.cd.acme.accounts, "pebble");
    ASSERT_FALSE(err) << err.Text();
  }

  // acme.order's arguments with confirm (dry_run when dry).
  static std::string args(const std::string& name, const std::vector<std::string>& names,
                          const std::string& challenge, const std::string& dnsProvider = "",
                          bool dry = false) {
    boost::json::array ns;
    for (const auto& n : names) ns.push_back(boost::json::string(n));
    boost::json::object o{{"name", name}, {"provider", "pebble"}, {"names", ns}, {"challenge", challenge}};
    // Exactly one of the two flags is sent, since planOrder blocks a call that has both or
    // neither.
    o[dry ? "dry_run" : "confirm"] = true;
    if (!dnsProvider.empty()) o["dns_provider"] = dnsProvider;
    jsonio::Writer w;
    w.Value(o);
    return w.Take();
  }

  // The checks every kept order passes.
  void kept(const boost::json::value& reply, const std::string& name, const std::vector<std::string>& names) {
    // An ASSERT that fails in here ends only this function; the calling test goes on with its own
    // checks.
    const std::string dir = a.f.cd.store.path(name);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto e = a.f.cd.store.Get(name);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->Meta.Source, "acme");
    ASSERT_TRUE(e->Meta.ACME);
    EXPECT_EQ(e->Meta.ACME->Account, "pebble");
    // The call said provider "pebble", which picked the account of that name. What is recorded is
    // that account's own provider, custom.
    EXPECT_EQ(e->Meta.ACME->Provider, "custom");
    EXPECT_EQ(e->Meta.ACME->Directory, pebble->Directory());
    EXPECT_EQ(e->Meta.ACME->Names, names);
    EXPECT_EQ(str(reply.at("certificate").at("acme").at("account")), "pebble");
    // The chain is handed over as untrusted, so openssl may use it only to build the path; the
    // certificate passes only if that path ends at pebble's root.
    auto verified =
        peers::Run({testsupport::Program("openssl"), "verify", "-CAfile", tmp->Sub("pebble-root.pem"),
                    "-untrusted", dir + "/chain.pem", dir + "/cert.pem"});
    EXPECT_TRUE(verified.ok()) << verified.error().Text();
    ASSERT_FALSE(a.f.journal.empty());
    // The fingerprint is taken from the leaf as the store reads it back, so this line holds only
    // if the journal and the store speak of the same certificate.
    EXPECT_EQ(a.f.journal.back(),
              fmt::format("host: certificates: tool=acme.order target=\"{}\" by=\"unidentified\" "
                          "outcome=done provider=custom sha256={} detail=\"\"",
                          name, pki::Fingerprint(e->Leaf)));
    for (const auto& n : names) {
      if (n.starts_with("*.")) continue;
      char buf[4096];
      // readlink gives -1 when the entry is missing or is not a link, and it writes no terminating
      // zero, so the text is built from the returned length.
      ssize_t len = ::readlink((a.f.cd.acme.liveDir + "/" + n).c_str(), buf, sizeof buf);
      ASSERT_GT(len, 0) << n;
      EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), dir);
    }
  }

  // Not static: googletest makes a new fixture object for each test, so store, accounts and
  // journal do not carry over, unlike the peers below.
  ACME a;
  static inline testsupport::TempDir* tmp = nullptr;
  static inline peers::Named* named = nullptr;
  static inline peers::WebRoot* web = nullptr;
  static inline peers::Pebble* pebble = nullptr;
};

TEST_F(OrderAtPebble, Http01ThroughNginx) {
  // A dry run: nothing written, nothing journalled, the CA not asked.
  auto dry = a.call("acme.order", args("web-public", {"www.order.test"}, "http-01", "", true));
  ASSERT_TRUE(dry.ok()) << dry.error().Text();
  // A dry run returns before the certificate is filled in, so the reply carries an empty record:
  // no name, and no acme part at all.
  EXPECT_EQ(str(dry->at("certificate").at("name")), "");
  EXPECT_FALSE(dry->at("certificate").as_object().contains("acme"));
  EXPECT_TRUE(str(dry->at("served")).starts_with("it names none of this machine's own names"))
      << str(dry->at("served"));
  EXPECT_TRUE(a.f.journal.empty());
  EXPECT_FALSE(a.f.cd.store.Get("web-public").ok());

  // The same name as in the dry run, which would be taken already had the dry run kept anything.
  auto r = a.call("acme.order", args("web-public", {"www.order.test", "api.order.test"}, "http-01"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  kept(*r, "web-public", {"www.order.test", "api.order.test"});
  EXPECT_TRUE(r->at("warnings").as_array().empty());
  std::error_code ec;
  // With an error code the iterator does not throw: a missing directory gives the end iterator,
  // just as an empty one does, and both mean that no answer was left.
  auto answers = std::filesystem::directory_iterator(tmp->Sub("www/.well-known/acme-challenge"), ec);
  EXPECT_EQ(answers, std::filesystem::directory_iterator()) << "an answer file is left";
}

// Inherits the static start and stop functions as well, so googletest starts a set of peers for
// this suite too.
class Dns01 : public OrderAtPebble, public ::testing::WithParamInterface<std::string> {};

TEST_P(Dns01, ThroughBindWithAWildcard) {
  const std::string alg = GetParam();
  const std::string base = alg + "." + kZone;
  // A wildcard and its base name are both proved at the same TXT name, _acme-challenge plus the
  // base, so this order may need two values there at once.
  std::vector<std::string> names = {"*." + base, base};
  auto r = a.call("acme.order", args("dns-" + alg, names, "dns-01", alg));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  kept(*r, "dns-" + alg, names);
  EXPECT_EQ(a.f.cd.store.Get("dns-" + alg)->Meta.ACME->DNSProvider, alg);
  // Each algorithm has its own base name, so a record found here can only come from this run's
  // order.
  auto left = named->TXT("_acme-challenge." + base);
  ASSERT_TRUE(left.ok()) << left.error().Text();
  EXPECT_TRUE(left->empty()) << "a TXT record is left: " << left->front();
}

INSTANTIATE_TEST_SUITE_P(EachAlgorithm, Dns01, ::testing::ValuesIn(kAlgorithms), [](const auto& info) {
  // googletest allows no hyphens in a parameter's name: hmac-sha256 becomes hmacsha256.
  std::string n = info.param;
  std::erase(n, '-');
  return n;
});

TEST_F(OrderAtPebble, AFailedOrderKeepsNothingAndIsJournalled) {
  // bind9 knows no such name: pebble cannot reach it.
  auto r = a.call("acme.order", args("web-lost", {"www.elsewhere.test"}, "http-01"));
  ASSERT_FALSE(r.ok());
  // The text is built in layers: order puts the directory in front of what the client reported,
  // and base::Unchanged adds the ending that is checked below.
  EXPECT_TRUE(r.error().Text().starts_with("ordering from " + pebble->Directory() + ": "))
      << r.error().Text();
  EXPECT_TRUE(r.error().Is(base::ErrUnchanged)) << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with("; nothing was changed")) << r.error().Text();
  EXPECT_FALSE(a.f.cd.store.Get("web-lost").ok());
  // The client's progress lines come first; the journal line is the last.
  ASSERT_FALSE(a.f.journal.empty());
  // Nothing stands between outcome and detail, because a failed order is journalled without the
  // provider and sha256 fields that a finished one has.
  EXPECT_NE(a.f.journal.back().find(
                "target=\"web-lost\" by=\"unidentified\" outcome=failed detail=\"ordering from "),
            std::string::npos)
      << a.f.journal.back();
}

// The certificate is kept all the same: the reply and the journal line say
// what could not be done after it, and what finishes it.
TEST_F(OrderAtPebble, IndexFailureIsAWarning) {
  // A file where the index directory belongs: the index cannot be written.
  ASSERT_FALSE(fsutil::MkdirAll(fsutil::Dir(a.f.cd.acme.liveDir), 0700));
  ASSERT_FALSE(fsutil::WriteFileAtomic(a.f.cd.acme.liveDir, "not a directory", 0644));
  auto r = a.call("acme.order", args("web-index", {"index.order.test"}, "http-01"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& warnings = r->at("warnings").as_array();
  // Just the index warning: the plan's own warnings would stand before it in the same list, and
  // this order has none.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("id"), "index");
  const std::string said = str(warnings[0].at("message"));
  EXPECT_TRUE(said.starts_with("the index the admin site reads could not be written: ")) << said;
  EXPECT_TRUE(said.ends_with("; the next order, renewal or delete of an ACME certificate writes it again"))
      << said;
  // The store's Add has finished before the index is written, so the failure cannot take the
  // certificate back.
  EXPECT_TRUE(a.f.cd.store.Get("web-index").ok());
  ASSERT_FALSE(a.f.journal.empty());
  EXPECT_NE(a.f.journal.back().find("outcome=done provider=custom"), std::string::npos) << a.f.journal.back();
  // The journal's detail is the same sentence as the reply's warning, quoted, so whoever reads
  // only the journal learns the remedy too.
  EXPECT_TRUE(a.f.journal.back().ends_with("detail=" + base::Quote(said))) << a.f.journal.back();
}

TEST(OrderTool, SchemaAndPreflight) {
  ACME a;
  const auto rows = acmeRows(a.c);
  ASSERT_EQ(rows.size(), 3u);
  // Taken by position, as acmeRows gives the rows in registration order: register, order, list.
  const Row& row = rows.at(1);
  ASSERT_EQ(row.spec.Name, "acme.order");
  auto schema = row.spec.RenderSchema();
  // The limits checked below are looked for only after this second step, which works on the
  // rendered schema in place.
  row.spec.AdjustSchema(schema);
  const auto& props = schema.at("properties").as_object();
  EXPECT_EQ(schema.at("additionalProperties"), false);
  EXPECT_EQ(props.at("names").at("minItems"), 1);
  EXPECT_EQ(props.at("names").at("maxItems"), 32);
  EXPECT_EQ(props.at("names").at("items").at("maxLength"), 253);
  EXPECT_EQ(props.at("challenge").at("maxLength"), 16);
  EXPECT_EQ(props.at("dns_provider").at("maxLength"), 32);
  EXPECT_EQ(props.at("provider").at("maxLength"), 32);
  // Here provider names a registered account, such as pebble above, so no fixed list of values
  // could hold it.
  EXPECT_FALSE(props.at("provider").as_object().contains("enum"));
  EXPECT_EQ(props.at("challenge").at("enum").as_array().size(), 3u);
  // acmeArgs has an email field for account_register as well; a tool shows only the parameters it
  // takes, and the call below that sends one is turned away.
  EXPECT_FALSE(props.contains("email"));

  auto stray = testing::preflight(acmeRows(a.c), R"({"action": "acme.order", "email": "ops@example.org"})");
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(
      stray.error().Text(),
      "arguments: \"email\" is not an argument of acme.order; send only the arguments in its input schema");
  auto r =
      testing::preflight(acmeRows(a.c), R"({"action": "acme.order", "name": "web-public", "provider": "nope",
                             "names": ["www.example.org"], "challenge": "http-01", "dry_run": true})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->Offered);
  // Offered and not viable go together: the row has a plan for this action, but the plan has
  // blockers. The call itself succeeds and carries them as findings.
  EXPECT_FALSE(r->Viable);
  ASSERT_FALSE(r->Blockers.empty());
  EXPECT_EQ(r->Blockers[0].ID, "no-account");
  EXPECT_TRUE(a.f.journal.empty());

  // How the call was sent comes before what the engine found.
  for (const char* both : {"", R"(, "dry_run": true, "confirm": true)"}) {
    // The first round sends neither flag and the second sends both. planOrder compares the two
    // flags for equality, so false with false and true with true are blocked alike.
    auto neither =
        testing::preflight(acmeRows(a.c), std::string(R"({"action": "acme.order", "name": "web-public",
                             "provider": "nope", "names": ["www.example.org"], "challenge": "http-01")") +
                                              both + "}");
    ASSERT_TRUE(neither.ok()) << neither.error().Text();
    // One more blocker than with dry_run alone: the flag finding is put in front and the engine's
    // findings keep their order behind it.
    ASSERT_EQ(neither->Blockers.size(), r->Blockers.size() + 1) << both;
    EXPECT_EQ(neither->Blockers[0].ID, "dry-run-or-confirm");
    EXPECT_EQ(neither->Blockers[0].Message,
              "send exactly one of dry_run: true (say what would be done) and confirm: true (do it)");
    EXPECT_EQ(neither->Blockers[1].ID, "no-account");
  }

  // A plain dry run's refusal is not journalled; a confirm's is.
  auto dry = a.call("acme.order", R"({"name": "quorvane-x", "provider": "nope", "names": ["a.example.org"],
                                      "challenge": "http-01", "dry_run": true})");
  ASSERT_FALSE(dry.ok());
  EXPECT_TRUE(dry.error().Text().starts_with("refused: names starting quorvane- are")) << dry.error().Text();
  EXPECT_TRUE(a.f.journal.empty());
  auto confirmed =
      a.call("acme.order", R"({"name": "quorvane-x", "provider": "nope", "names": ["a.example.org"],
                                            "challenge": "http-01", "confirm": true})");
  ASSERT_FALSE(confirmed.ok());
  // Two refused calls but one line: order answers a plain dry run with the refusal alone, and
  // passes any other blocked call through refuse, which journals it.
  ASSERT_EQ(a.f.journal.size(), 1u);
  EXPECT_NE(a.f.journal[0].find("tool=acme.order target=\"quorvane-x\""), std::string::npos)
      << a.f.journal[0];
  EXPECT_NE(a.f.journal[0].find("outcome=refused"), std::string::npos) << a.f.journal[0];
}

}  // namespace
}  // namespace tools::acme
