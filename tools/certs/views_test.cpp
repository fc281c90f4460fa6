// Argument decoding of the group's handlers and the read-only views.
#include <fcntl.h>
#include <filesystem>
#include <optional>

#include <boost/json/parse.hpp>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/root/root.h"
#include "host/truststore/reading.h"
#include "internal/fsutil/files.h"
#include "pki/anchors/anchors.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/current.h"
#include "testsupport/tempdir.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::Fixture;

struct DecodeCase {
  std::string name, tool, args;
  std::string err;  // the error's text, or its start when it ends in "*"; "" for a reply
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, RefusesBeforeThePlanOrReachesIt) {
  const DecodeCase& c = GetParam();
  Fixture f;
  auto r = f.call(c.tool, c.args);
  if (c.err.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return;
  }
  ASSERT_FALSE(r.ok());
  if (c.err.ends_with("*")) {
    EXPECT_TRUE(r.error().Text().starts_with(c.err.substr(0, c.err.size() - 1))) << r.error().Text();
  } else {
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

std::string padded(size_t total) {
  // {"name":"x","pem":"AAAA..."} of exactly total bytes.
  std::string head = R"({"name":"x","pem":")";
  return head + std::string(total - head.size() - 2, 'A') + "\"}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decoding,
    ::testing::Values(
        DecodeCase{"view_empty", "cert.list", "", ""}, DecodeCase{"view_null", "trust.list", "null", ""},
        DecodeCase{"view_member", "cert.authority", R"({"name":"x"})", "arguments: *"},
        DecodeCase{
            "view_too_long", "cert.list", "{" + std::string(8191, ' ') + "}",
            "arguments: 8193 bytes is more than this tool takes (at most 8192); send only the arguments in "
            "its input schema"},
        DecodeCase{"over_the_cap", "cert.import", padded(1402198),
                   "arguments: 1402198 bytes is more than this tool takes (at most 1402197)"},
        DecodeCase{"at_the_cap", "cert.import", padded(1402197),
                   "refused: 1402176 bytes is more than 1048576; *"},
        DecodeCase{
            "other_tools_member", "cert.import", R"({"confirm":"x"})",
            R"(arguments: "confirm" is not an argument of this tool; send only the arguments in its input schema)"},
        DecodeCase{
            "name_in_another_case", "cert.import", R"({"Name":"x"})",
            R"(arguments: "Name" is not an argument of this tool; send only the arguments in its input schema)"},
        DecodeCase{"unknown_member", "cert.delete", R"({"colour":"x"})", "arguments: *"},
        DecodeCase{"trailing", "trust.remove", R"({} {})", "arguments: trailing data*"}),
    [](const auto& info) { return info.param.name; });

TEST(Views, AnEmptyMachineAnswersWithEmptyLists) {
  Fixture f;
  auto list = f.call("cert.list", "{}");
  ASSERT_TRUE(list.ok()) << list.error().Text();
  const auto& l = list->as_object();
  EXPECT_EQ(l.at("certificates"), boost::json::array{});
  EXPECT_EQ(l.at("unreadable"), boost::json::array{});
  const auto& a = l.at("authority").as_object();
  EXPECT_EQ(a.at("exists"), false);
  EXPECT_EQ(a.at("problem"),
            "this installation has no certificate authority yet; cert.authority_ensure makes one");
  EXPECT_EQ(a.at("root").at("names"), boost::json::array{});
  EXPECT_EQ(a.at("retired"), boost::json::array{});
  EXPECT_EQ(testing::str(a.at("directory")), f.cd.authorityDir);
  EXPECT_EQ(testing::str(a.at("public_dir")), f.cd.publicDir);

  auto trust = f.call("trust.list", "");
  ASSERT_TRUE(trust.ok()) << trust.error().Text();
  EXPECT_EQ(trust->at("trusted"), boost::json::array{});
  EXPECT_EQ(trust->at("installation_root"), "");
  EXPECT_EQ(testing::str(trust->at("trust_dir")), f.root.Sub("etc/ssl/certs"));

  auto auth = f.call("cert.authority", "");
  ASSERT_TRUE(auth.ok()) << auth.error().Text();
  EXPECT_EQ(auth->at("services"), (boost::json::array{"web", "agents"}));
  EXPECT_EQ(auth->at("names"), (boost::json::array{"box", "localhost", "127.0.0.1", "::1", "192.0.2.7"}));
}

// Puts cert in the trust store as the base system ships it: a source and a
// hash-named copy.
void trustAsBase(Fixture& f, const testsupport::Cert& cert, const std::string& name) {
  auto parsed = truststore::Certificate::FromDER(cert.DER());
  ASSERT_TRUE(parsed.ok());
  auto hash = truststore::SubjectHash(parsed->RawSubject());
  ASSERT_TRUE(hash.ok());
  f.root.File("/usr/share/certs/trusted/" + name + ".pem", cert.PEM());
  f.root.File("/etc/ssl/certs/" + *hash + ".0", cert.PEM());
}

// Sets every time under the root far back, so the trust store's reading is
// kept (a time close to the reading keeps it from being reused).
void age(const Fixture& f) { testsupport::AgeTree(f.root.path(), {1700000000, 0}); }

TEST(Views, TrustListIsServedAsEncodedUntilWhatItSaysChanges) {
  Fixture f;
  trustAsBase(f, f.ca, "bench-root");
  age(f);
  f.clock = base::Time::Now();
  auto first = f.call("trust.list", "{}");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_EQ(first->at("trusted").as_array().size(), 1u);
  const int64_t days = first->at("trusted").at(0).at("certificate").at("days_left").as_int64();

  // Unchanged files: nothing is read, described or encoded again.
  const uint64_t reads = truststore::StoreReads();
  const uint64_t described = anchors::Descriptions();
  auto again = f.call("trust.list", "{}");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(truststore::StoreReads(), reads);
  EXPECT_EQ(anchors::Descriptions(), described);

  // A day later only the days left differ.
  f.clock = f.clock.Add(std::chrono::hours(24));
  auto later = f.call("trust.list", "{}");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->at("trusted").at(0).at("certificate").at("days_left").as_int64(), days - 1);
  EXPECT_EQ(truststore::StoreReads(), reads);

  // Another program adds a root: the next call lists it.
  trustAsBase(f, f.inter, "second");
  age(f);
  auto added = f.call("trust.list", "{}");
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->at("trusted").as_array().size(), 2u);
  EXPECT_EQ(truststore::StoreReads(), reads + 1);

  // An authority made here names its root in the reply at once.
  ASSERT_EQ(added->at("installation_root"), "");
  auto made = f.call("cert.authority_ensure", "{}");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto withRoot = f.call("trust.list", "{}");
  ASSERT_TRUE(withRoot.ok());
  EXPECT_NE(withRoot->at("installation_root"), "");
}

// The chain status cert.list gives its first certificate.
std::string firstChainStatus(Fixture& f) {
  auto r = f.call("cert.list", "{}");
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::string(r->at("certificates").at(0).at("chain_status").as_string()) : "";
}

// An authority made in f, and a certificate for "box" it issued, kept in the
// store as "quorvane-web" with a chain.pem that stops at the intermediate.
// Empty when a step failed (the failure is reported).
struct Issued {
  pki::Authority authority;
  pki::Cert leaf;
};
std::optional<Issued> issueBox(Fixture& f) {
  base::Made made;
  auto authority = pki::Create(f.cd.authorityDir, "box", {}, {}, made);
  EXPECT_TRUE(authority.ok()) << authority.error().Text();
  auto key = pki::NewServiceKey();
  if (!authority.ok() || !key.ok()) return std::nullopt;
  auto leaf = authority->Issue({.CommonName = "box",
                                .Names = {"box"},
                                .Purpose = "server",
                                .PublicKey = *key,
                                .CRLBase = f.cd.crlBase()});
  EXPECT_TRUE(leaf.ok()) << leaf.error().Text();
  if (!leaf.ok()) return std::nullopt;
  auto added = f.cd.store.Add("quorvane-web", *leaf, {authority->Intermediate},
                              {.Purpose = "server", .Source = "authority", .Service = "web"}, *key, made);
  EXPECT_TRUE(added.ok()) << added.error().Text();
  if (!added.ok()) return std::nullopt;
  return Issued{*authority, *leaf};
}

TEST(Views, AnIssuedCertificateIsTrustedOnceTheRootIs) {
  Fixture f;
  auto issued = issueBox(f);
  ASSERT_TRUE(issued);
  const pki::Authority* authority = &issued->authority;
  // Two entries that cannot be read, made in reverse order.
  for (const char* bad : {"zz", "aa"})
    ASSERT_FALSE(fsutil::MkdirAll(fsutil::Join(f.cd.store.Dir, bad), 0700));

  auto status = [&f] { return firstChainStatus(f); };
  EXPECT_EQ(status(), "untrusted-root");
  auto added = f.call("trust.add", testing::argsText({{"name", "quorvane-installation-root"},
                                                      {"pem", pki::CertPEM({authority->Root})}}));
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_EQ(status(), "trusted");

  auto list = f.call("cert.list", "{}");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->at("unreadable").at(0).at("name"), "aa");
  EXPECT_EQ(list->at("unreadable").at(1).at("name"), "zz");
  const auto& a = list->at("authority");
  EXPECT_EQ(a.at("trusted_here"), true);
  EXPECT_EQ(testing::str(a.at("crl_url")), pki::CRLURL("http://box/pki/crl/", authority->Intermediate));
  const auto& c = list->at("certificates").at(0);
  EXPECT_EQ(c.at("key_present"), true);
  EXPECT_EQ(testing::str(c.at("paths").at("key")), fsutil::Join(f.cd.store.path("quorvane-web"), "key.pem"));
  EXPECT_FALSE(c.as_object().contains("acme"));

  auto trust = f.call("trust.list", "{}");
  ASSERT_TRUE(trust.ok());
  EXPECT_EQ(testing::str(trust->at("installation_root")), pki::Fingerprint(authority->Root));
  EXPECT_EQ(trust->at("trusted").at(0).at("name"), "quorvane-installation-root");
}

// The tool's answer from the group registered anew over f's dependencies:
// what a process that never answered before says.
boost::json::value freshAnswer(Fixture& f, const std::string& tool) {
  mcp::Registry reg;
  EXPECT_FALSE(registerAll(reg, Rows(f.d, f.cd)));
  auto r = reg.CallContext(mcp::Context{}, tool, "{}");
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok()) return {};
  auto text = r->Encode();
  EXPECT_TRUE(text.ok());
  return text.ok() ? boost::json::parse(*text) : boost::json::value();
}

// The chain status cert.list gives its first certificate when it judges
// afresh.
std::string freshChainStatus(Fixture& f) {
  const boost::json::value l = freshAnswer(f, "cert.list");
  return l.is_object() ? testing::str(l.at("certificates").at(0).at("chain_status")) : "";
}

// A certificate's chain status is judged again when the trust store
// changes, and at each second at which a certificate of its chain starts
// or stops being valid as the verification counts it (valid from its
// start's second, expired from its end's), in either direction; between
// those, with the store's files unchanged, the judgement stands. At every
// moment of the tools' clock it is what a fresh judgement says.
TEST(Views, AChainStatusFollowsTheTrustStoreAndTheClock) {
  using namespace std::chrono_literals;
  Fixture f;
  auto issued = issueBox(f);
  ASSERT_TRUE(issued);
  const pki::Authority* authority = &issued->authority;
  const pki::Cert* leaf = &issued->leaf;
  auto added = f.call("trust.add", testing::argsText({{"name", "quorvane-installation-root"},
                                                      {"pem", pki::CertPEM({authority->Root})}}));
  ASSERT_TRUE(added.ok()) << added.error().Text();
  age(f);
  const base::Time now = base::Time::Now();
  const base::Time start = pki::NotBefore(*leaf), end = pki::NotAfter(*leaf);
  struct Moment {
    std::string name;
    base::Time at;
    std::string want;
  };
  // In this order: each judgement is kept from the moment before.
  for (const Moment& m : std::vector<Moment>{{"now", now, "trusted"},
                                             {"now again", now, "trusted"},
                                             {"its last second", end.Add(-1s), "trusted"},
                                             {"half a second before its end", end.Add(-500ms), "trusted"},
                                             {"its end", end, "incomplete"},
                                             {"back to now", now, "trusted"},
                                             {"the second before its start", start.Add(-1s), "incomplete"},
                                             {"its start", start, "trusted"},
                                             {"its end, from its start", end, "incomplete"}}) {
    SCOPED_TRACE(m.name);
    f.clock = m.at;
    EXPECT_EQ(firstChainStatus(f), m.want);
    EXPECT_EQ(freshChainStatus(f), m.want);
  }

  f.clock = now;
  auto removed = f.call("trust.remove", testing::argsText({{"name", "quorvane-installation-root"},
                                                           {"confirm", "quorvane-installation-root"}}));
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  age(f);
  EXPECT_EQ(firstChainStatus(f), "untrusted-root");
}

// cert.list's answer, made from what is kept between calls, says after
// every change what a fresh look says, to the byte: the days left as the
// clock moves, the files that start naming a certificate, the host name
// the revocation list is published under, and whether this machine trusts
// the root.
TEST(Views, CertListSaysWhatAFreshLookSays) {
  Fixture f;
  auto issued = issueBox(f);
  ASSERT_TRUE(issued);
  age(f);
  const base::Time now = base::Time::Now();
  f.clock = now;
  auto list = [&f]() -> boost::json::value {
    auto r = f.call("cert.list", "{}");
    EXPECT_TRUE(r.ok()) << r.error().Text();
    boost::json::value got = r.ok() ? *r : boost::json::value();
    EXPECT_EQ(got, freshAnswer(f, "cert.list"));
    return got;
  };
  auto days = [](const boost::json::value& l) {
    return std::pair{l.at("certificates").at(0).at("certificate").at("days_left").as_int64(),
                     l.at("authority").at("root").at("days_left").as_int64()};
  };
  const boost::json::value first = list();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(list(), first);

  f.clock = now.Add(std::chrono::hours(24));
  const auto [leafDays, rootDays] = days(first);
  EXPECT_EQ(days(list()), std::pair(leafDays - 1, rootDays - 1));

  const std::string conf = f.root.Sub("/usr/local/etc/nginx/site.conf");
  ASSERT_FALSE(fsutil::WriteFileAtomic(
      conf, "ssl_certificate " + fsutil::Join(f.cd.store.path("quorvane-web"), "fullchain.pem") + ";\n",
      0644));
  // Only the configuration's times, so the store's reading stands.
  testsupport::AgeTree(f.root.Sub("/usr/local/etc/nginx"), {1700000000, 0});
  EXPECT_EQ(list().at("certificates").at(0).at("used_by"), boost::json::array{boost::json::string(conf)});

  f.hostname = "other";
  EXPECT_EQ(testing::str(list().at("authority").at("crl_url")),
            pki::CRLURL("http://other/pki/crl/", issued->authority.Intermediate));

  auto added = f.call("trust.add", testing::argsText({{"name", "quorvane-installation-root"},
                                                      {"pem", pki::CertPEM({issued->authority.Root})}}));
  ASSERT_TRUE(added.ok()) << added.error().Text();
  age(f);
  const boost::json::value trusted = list();
  EXPECT_EQ(trusted.at("authority").at("trusted_here"), true);
  EXPECT_EQ(trusted.at("certificates").at(0).at("chain_status"), "trusted");
}

// cert.list's status of the authority, kept between calls, says at every
// moment and after every change what a fresh look at the authority says:
// days left, the retired intermediates still overlapping, and whether this
// machine trusts the root.
TEST(Views, TheAuthorityInCertListIsTheAuthorityAsItIs) {
  using namespace std::chrono_literals;
  Fixture f;
  ASSERT_TRUE(f.call("cert.authority_ensure", "{}").ok());
  auto rolled = f.call("cert.authority_rollover", testing::argsText({{"confirm", true}}));
  ASSERT_TRUE(rolled.ok()) << rolled.error().Text();
  age(f);
  auto opened = pki::Current(f.cd.authorityDir);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  ASSERT_EQ((*opened)->Retired.size(), 1u);
  const base::Time now = base::Time::Now();
  const base::Time overlapEnd = (*opened)->Retired[0].Until;
  // cert.list's authority against cert.authority's at `at`; how many
  // retired intermediates it shows.
  auto retiredShown = [&f](base::Time at) -> size_t {
    f.clock = at;
    auto list = f.call("cert.list", "{}");
    auto fresh = f.call("cert.authority", "{}");
    EXPECT_TRUE(list.ok() && fresh.ok());
    if (!list.ok() || !fresh.ok()) return 99;
    EXPECT_EQ(list->at("authority"), fresh->at("authority"));
    return list->at("authority").at("retired").as_array().size();
  };
  EXPECT_EQ(retiredShown(now), 1u);
  EXPECT_EQ(retiredShown(now), 1u);
  EXPECT_EQ(retiredShown(now.Add(72h)), 1u);
  EXPECT_EQ(retiredShown(overlapEnd.Add(-1s)), 1u);
  EXPECT_EQ(retiredShown(overlapEnd), 0u);
  EXPECT_EQ(retiredShown(now), 1u);

  auto added = f.call("trust.add", testing::argsText({{"name", "quorvane-installation-root"},
                                                      {"pem", pki::CertPEM({(*opened)->Root})}}));
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_EQ(retiredShown(now), 1u);
  f.clock = now;
  auto list = f.call("cert.list", "{}");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->at("authority").at("trusted_here"), true);
}

// After a rollover chain.pem serves the retired intermediate beside the new
// one; every certificate the authority issued is still judged along its own
// issuer path, the renewed ones and one the rollover left (revoked) alike.
TEST(Views, EveryIssuedCertificateHasAChainStatusAfterARollover) {
  Fixture f;
  ASSERT_TRUE(f.call("cert.authority_ensure", "{}").ok());
  for (const char* name : {"app", "old"}) {
    auto issued = f.call("cert.issue", testing::argsText({{"name", name},
                                                          {"purpose", "server"},
                                                          {"names", boost::json::array{"app.box"}},
                                                          {"confirm", true}}));
    ASSERT_TRUE(issued.ok()) << issued.error().Text();
  }
  auto revoked = f.call("cert.revoke",
                        testing::argsText({{"name", "old"}, {"reason", "superseded"}, {"confirm", true}}));
  ASSERT_TRUE(revoked.ok()) << revoked.error().Text();
  for (int i = 0; i < 2; ++i) {
    auto rolled = f.call("cert.authority_rollover", testing::argsText({{"confirm", true}}));
    ASSERT_TRUE(rolled.ok()) << rolled.error().Text();
  }
  auto list = f.call("cert.list", "{}");
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->at("certificates").as_array().size(), 4u);
  for (const auto& c : list->at("certificates").as_array()) {
    EXPECT_EQ(testing::str(c.at("chain_status")), "untrusted-root") << testing::str(c.at("name"));
  }
  // Renewed entries serve the retired intermediates too.
  auto app = f.cd.store.Get("app");
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->Chain.size(), 3u);

  auto issued = f.call("cert.issue", testing::argsText({{"name", "later"},
                                                        {"purpose", "server"},
                                                        {"names", boost::json::array{"later.box"}},
                                                        {"confirm", true}}));
  ASSERT_TRUE(issued.ok()) << issued.error().Text();
  EXPECT_EQ(testing::str(issued->at("certificate").at("chain_status")), "untrusted-root");
}

const std::string kOtherKey =
    "key.pem is not the key of cert.pem (one of them was changed outside this agent), so no service can use "
    "the two together; put back the key the certificate was issued for, or delete the entry with "
    "cert.delete and issue or import it again";

// An entry whose key.pem is changed outside the agent to a key that is not
// its certificate's is read whole, yet no service can use it: cert.list
// says so among the entries it cannot use, as soon as the key file changes
// (the listing kept before is not answered again), and the entry's
// neighbours are listed as before.
TEST(Views, AnEntryWhoseKeyIsNotItsCertificatesIsListedUnusable) {
  Fixture f;
  f.keep("web");
  f.keep("mail");
  age(f);
  auto before = f.call("cert.list", "{}");
  ASSERT_TRUE(before.ok()) << before.error().Text();
  ASSERT_EQ(before->at("certificates").as_array().size(), 2u);
  EXPECT_EQ(before->at("unreadable"), boost::json::array{});

  ASSERT_FALSE(fsutil::WriteFileAtomic(fsutil::Join(f.cd.store.path("web"), "key.pem"), f.ca.KeyPEM(), 0600));
  age(f);
  auto after = f.call("cert.list", "{}");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  ASSERT_EQ(after->at("certificates").as_array().size(), 1u);
  EXPECT_EQ(testing::str(after->at("certificates").at(0).at("name")), "mail");
  EXPECT_EQ(after->at("unreadable"),
            (boost::json::array{boost::json::object{{"name", "web"}, {"reason", kOtherKey}}}));
  EXPECT_EQ(*after, freshAnswer(f, "cert.list"));
}

TEST(Views, WithoutAHostRootEveryToolFailsWithItsError) {
  base::Error unplaced = base::Error::New("no host root here");
  certcore::certDeps cd;
  cd.unplaced = unplaced;
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, Rows(deps{}, cd)));
  for (const char* tool : {"cert.list", "cert.authority", "trust.list", "cert.import", "trust.add"}) {
    auto r = reg.CallContext(mcp::Context{}, tool, "{}");
    ASSERT_FALSE(r.ok()) << tool;
    EXPECT_TRUE(r.error().Is(unplaced)) << tool << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace tools::certs

namespace tools::certs {
namespace {

TEST(Deps, TheEnsureConfigurationIsTheDefaultsAtTheGivenTime) {
  testsupport::FakeRoot root;
  certcore::certDeps cd = certcore::newCertDeps("box.example.org", "");
  ASSERT_FALSE(cd.unplaced) << cd.unplaced.Text();
  installca::Config c = ensureConfigOf(cd, base::Time::FromUnix(1000));
  EXPECT_TRUE(c.Create);
  EXPECT_FALSE(c.Trust.has_value());
  EXPECT_EQ(c.Store.Dir, cd.store.Dir);
  EXPECT_EQ(c.CRLBase, "http://box.example.org/pki/crl/");
  EXPECT_EQ(c.Now, base::Time::FromUnix(1000));
}

}  // namespace
}  // namespace tools::certs
