// cert.authority_ensure and cert.issue through their registered handlers,
// their plans, and what openssl and nginx make of what they wrote.
#include <algorithm>

#include <boost/json/parse.hpp>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "internal/jsonio/writer.h"
#include "pki/authority.h"
#include "pki/files.h"
#include "testsupport/nginx.h"
#include "tools/certs/authority_rows.h"
#include "tools/certs/preflight.h"
#include "tools/certs/testing/crash.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::Fixture;
using testing::str;

// Applies the row's AdjustSchema hook after rendering, when there is one, so the assertions see
// the adjusted schema and not the bare one from RenderSchema.
boost::json::object schemaOf(const Row& row) {
  auto schema = row.spec.RenderSchema();
  if (row.spec.AdjustSchema) row.spec.AdjustSchema(schema);
  return schema;
}

// Serialised text lets a test compare a whole value, order included, with one literal; an empty
// array has to come out as [] and cannot pass as null.
std::string text(const boost::json::value& v) {
  jsonio::Writer w;
  w.Value(v);
  return w.Take();
}

TEST(Schemas, EnsureTakesNothingAndIssueBoundsItsNames) {
  Fixture f;
  auto c = std::make_shared<const certcore::Certs>(f.d, f.cd);
  auto ensure = schemaOf(ensureRow(c));
  EXPECT_EQ(ensure.at("additionalProperties"), false);
  EXPECT_TRUE(ensure.at("properties").as_object().empty());

  const auto rows = authorityRows(c);
  auto row = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.spec.Name == "cert.issue"; });
  ASSERT_NE(row, rows.end());
  auto issue = schemaOf(*row);
  const auto& props = issue.at("properties").as_object();
  EXPECT_EQ(issue.at("additionalProperties"), false);
  EXPECT_EQ(props.at("names").at("items"), (boost::json::object{{"type", "string"}, {"maxLength", 253}}));
  EXPECT_EQ(props.at("names").at("minItems"), 1);
  EXPECT_EQ(props.at("names").at("maxItems"), 32);
  EXPECT_EQ(props.at("confirm").at("type"), "boolean");
  EXPECT_EQ(props.at("confirm").at("maxLength"), 63);
  // Compared as text, so the order of the required arguments is pinned along with the set.
  EXPECT_EQ(text(issue.at("required")), R"(["name","purpose","names"])");

  // The tool takes no arguments, so a stray one is refused with an error that quotes it. That
  // refusal comes before anything is journalled, unlike the refusal in
  // AStoreThatIsNoDirectoryIsRefused, which leaves a line.
  auto r = f.call("cert.authority_ensure", R"({"name":"x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find(R"("name")"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(f.journal.empty());
}

class Ensure : public ::testing::Test {
 protected:
  // A failed call is recorded with EXPECT, which doesn't stop the test, and a null value is
  // returned in place of the reply. Callers that go on to read the report depend on the call
  // having succeeded.
  boost::json::value ensure() {
    auto r = f.call("cert.authority_ensure", "{}");
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : boost::json::value();
  }
  Fixture f;
};

// Calls the tool twice on one fixture: the first call has to create the authority and issue both
// service certificates, the second has to change nothing and still journal its own line.
TEST_F(Ensure, MakesTheAuthorityOnceThenKeepsIt) {
  auto first = ensure();
  const auto& report = first.at("report");
  EXPECT_EQ(report.at("created"), true);
  EXPECT_EQ(report.at("trust"), "not-asked");
  for (const auto& s : report.at("services").as_array()) EXPECT_EQ(s.at("action"), "issued") << text(s);
  EXPECT_EQ(report.at("services").as_array().size(), 2u);
  EXPECT_EQ(first.at("authority").at("exists"), true);
  EXPECT_EQ(text(first.at("reloads")), "[]");
  ASSERT_EQ(f.journal.size(), 1u);
  // The root digest in the journal is built from the reply, so the two accounts of the same run
  // have to agree.
  EXPECT_NE(
      f.journal[0].find("tool=cert.authority_ensure target=\"authority\" by=\"unidentified\" outcome=done "
                        "created=true root=" +
                        str(report.at("root").at("sha256")) + " renewed=quorvane-web,quorvane-agents "),
      std::string::npos)
      << f.journal[0];

  auto second = ensure();
  EXPECT_EQ(second.at("report").at("created"), false);
  for (const auto& s : second.at("report").at("services").as_array()) EXPECT_EQ(s.at("action"), "kept");
  EXPECT_EQ(text(second.at("reloads")), "[]");
  ASSERT_EQ(f.journal.size(), 2u);
  // Looks for the first run's digest in the second run's line: created=false alone would not show
  // that the root is still the same one. The empty renewed= and reloads= fields show that no
  // service was touched.
  EXPECT_NE(f.journal[1].find("created=false root=" + str(report.at("root").at("sha256")) +
                              " renewed= reloads= detail=\"\""),
            std::string::npos)
      << f.journal[1];

  // Reads the certificate back from the store instead of trusting the reply, then has nginx test a
  // configuration that uses the stored chain and key.
  auto web = f.cd.store.Get("quorvane-web");
  ASSERT_TRUE(web.ok()) << web.error().Text();
  EXPECT_EQ(pki::Describe(web->Leaf, base::Time::Now()).Names,
            (std::vector<std::string>{"box", "localhost", "127.0.0.1", "::1", "192.0.2.7"}));
  testsupport::Nginx nginx(f.root.Sub("usr/local/etc/nginx"), web->Dir + "/fullchain.pem",
                           web->Dir + "/key.pem");
  std::string out;
  EXPECT_TRUE(nginx.Test(&out)) << out;
}

TEST_F(Ensure, AStoreThatIsNoDirectoryIsRefused) {
  // An empty plain file stands where the store's directory belongs, so the call cannot treat the
  // path as missing and create it.
  f.root.File("/var/db/quorvane/pki/certificates", "");
  auto r = f.call("cert.authority_ensure", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "refused: " + f.cd.store.Dir + " is not a directory");
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("outcome=refused detail="), std::string::npos) << f.journal[0];
  // The refusal has to come before the authority is made; otherwise a failed call would leave an
  // authority behind with nowhere to keep its certificates.
  EXPECT_FALSE(fsutil::Exists(f.cd.authorityDir));
}

// One request and the verdict expected of its plan. Fields left at their defaults describe a valid
// request, and blockers is ignored when id is empty.
struct PlanCase {
  std::string name;
  boost::json::object args = {};  // over a valid confirmed request
  std::string id = {};            // the first blocker; empty for none
  std::string message = {};       // the first blocker's, when not empty
  // An exact count, not a minimum: the default of 1 also proves that the fault under test sets off
  // no second blocker.
  size_t blockers = 1;
};

// Builds a dotted name of exactly n characters from labels of 61, which is within the 63 DNS
// allows for a label, so the total length is the one thing that can be wrong with it. n has to
// leave room after the last full label for a dot and at least one more character, as 253 and 254
// do.
std::string labels(size_t n) {
  std::string s = std::string(61, 'a');
  std::string out;
  while (out.size() + s.size() + 1 <= n) out += (out.empty() ? "" : ".") + s;
  // For n = 253 the loop stops at four labels, 4 * 61 + 3 dots = 247 characters; a dot and 253 -
  // 247 - 1 = 5 of 'b' complete it. For 254 the last label has 6.
  out += (out.empty() ? "" : ".") + std::string(n - out.size() - (out.empty() ? 0 : 1), 'b');
  return out;
}

// The names are distinct and well formed (h0.example, h1.example and so on), so a plan that
// refuses them can object to nothing but their number.
boost::json::array many(size_t n) {
  boost::json::array a;
  for (size_t i = 0; i < n; ++i) a.push_back(boost::json::string("h" + std::to_string(i) + ".example"));
  return a;
}

// Takes the fixture and ensure() from Ensure and adds the parameter, which is why the suite needs
// no setup of its own.
class IssuePlan : public Ensure, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(IssuePlan, FirstBlocker) {
  const PlanCase& c = GetParam();
  // The authority has to exist first, or each case would also meet the no-authority blocker and
  // the counts would be off by one.
  ensure();
  boost::json::object args{{"name", "wiki"},
                           {"purpose", "server"},
                           {"names", boost::json::array{"wiki.example"}},
                           {"confirm", true}};
  // Case arguments replace the valid ones key by key or are added to them: BothDryRunAndConfirm
  // sends just dry_run, and the confirm already there makes the conflict.
  for (const auto& [k, v] : c.args) args[k] = v;
  certcore::p2Args a;
  // Decoding has to accept even the bad requests, such as 33 names or an empty purpose, so that
  // the blockers checked below come from planIssue and not from the decoder.
  ASSERT_FALSE(decodeArgs(argsText(args), a, certcore::certRules(testing::paramsOf("cert.issue"))));
  auto web = f.cd.store.Get("quorvane-web");
  ASSERT_TRUE(web.ok());
  base::Made made;
  // Puts an entry in the store for NameTaken to collide with, reusing the web service's leaf as a
  // ready certificate. It is added in each case and does not disturb the others, which use
  // different names.
  ASSERT_TRUE(
      f.cd.store.Add("taken", web->Leaf, {}, certstore::Meta{.Purpose = "server", .Source = "import"}, {}, made)
          .ok());
  auto [p, authority] = planIssue(f.certs(), a);
  // ASSERT and not EXPECT, because the lines below read the first blocker and must not run on an
  // empty list.
  ASSERT_EQ(p.blockers.size(), c.id.empty() ? 0u : c.blockers)
      << (p.blockers.empty() ? "" : p.blockers[0].Message);
  if (c.id.empty()) return;
  EXPECT_EQ(p.blockers[0].ID, c.id);
  if (!c.message.empty()) {
    EXPECT_EQ(p.blockers[0].Message, c.message);
  }
}

// Cases come in pairs around a limit where there is one: 32 names pass and 33 do not, 253
// characters pass and 254 do not. UpperCase sends one good name beside the bad one and expects a
// single blocker; EveryBadNameCounts sends three bad ones and expects three, so a bad name does
// not hide those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IssuePlan,
    ::testing::Values(
        PlanCase{.name = "Valid"},
        PlanCase{.name = "NeitherDryRunNorConfirm", .args = {{"confirm", false}}, .id = "dry-run-or-confirm"},
        PlanCase{.name = "BothDryRunAndConfirm", .args = {{"dry_run", true}}, .id = "dry-run-or-confirm"},
        PlanCase{.name = "BadStoreName", .args = {{"name", "Wiki"}}, .id = "bad-name"},
        PlanCase{
            .name = "ReservedName",
            .args = {{"name", "quorvane-wiki"}},
            .id = "reserved-name",
            .message = "names starting quorvane- are the ones this installation's authority keeps for its "
                       "own services; choose another"},
        PlanCase{.name = "NameTaken",
                 .args = {{"name", "taken"}},
                 .id = "exists",
                 .message = "a certificate named taken is kept already; choose another name"},
        PlanCase{.name = "NoPurpose",
                 .args = {{"purpose", ""}},
                 .id = "bad-purpose",
                 .message = "purpose \"\" is not one of server, client, server-and-client"},
        PlanCase{.name = "NoNames",
                 .args = {{"names", boost::json::array{}}},
                 .id = "bad-names",
                 .message = "names: send 1 to 32 names (0 were sent)"},
        PlanCase{.name = "ThirtyThreeNames",
                 .args = {{"names", many(33)}},
                 .id = "bad-names",
                 .message = "names: send 1 to 32 names (33 were sent)"},
        PlanCase{.name = "ThirtyTwoNames", .args = {{"names", many(32)}}},
        PlanCase{
            .name = "UpperCase",
            .args = {{"names", boost::json::array{"Wiki.example", "ok.example"}}},
            .id = "bad-names",
            .message = "names: \"Wiki.example\" is neither an address nor a DNS name (lower-case letters, "
                       "digits, '-' and '.', a leading *. for a wildcard)"},
        PlanCase{
            .name = "Underscore", .args = {{"names", boost::json::array{"a_b.example"}}}, .id = "bad-names"},
        PlanCase{.name = "TrailingDot",
                 .args = {{"names", boost::json::array{"wiki.example."}}},
                 .id = "bad-names"},
        PlanCase{.name = "LaterWildcard",
                 .args = {{"names", boost::json::array{"a.*.example"}}},
                 .id = "bad-names"},
        PlanCase{.name = "EveryBadNameCounts",
                 .args = {{"names", boost::json::array{"A", "b_", "c."}}},
                 .id = "bad-names",
                 .blockers = 3},
        PlanCase{.name = "WildcardAndAddresses",
                 .args = {{"names", boost::json::array{"*.wiki.example", "192.0.2.1", "2001:db8::1"}}}},
        PlanCase{.name = "Name253",
                 .args = {{"names", boost::json::array{boost::json::string(labels(253))}}}},
        PlanCase{.name = "Name254",
                 .args = {{"names", boost::json::array{boost::json::string(labels(254))}}},
                 .id = "bad-names"}),
    [](const auto& info) { return info.param.name; });

// ensure() is deliberately not called here. The rest of the request is valid and confirmed, so the
// missing authority has to be the single blocker, and the authority returned beside the plan is
// empty.
TEST_F(Ensure, IssuingNeedsAnAuthority) {
  auto [p, authority] = planIssue(
      f.certs(),
      certcore::p2Args{.Name = "wiki", .Names = {"wiki.example"}, .Purpose = "server", .Confirm = true});
  ASSERT_EQ(p.blockers.size(), 1u);
  EXPECT_EQ(p.blockers[0].ID, "no-authority");
  EXPECT_EQ(p.blockers[0].Message,
            "this installation has no certificate authority yet; cert.authority_ensure makes one");
  EXPECT_FALSE(authority);
}

TEST_F(Ensure, ADryRunWritesNothingAndARefusedOneIsNotJournalled) {
  ensure();
  // Drops the line ensure() wrote, so the empty journal checked at the end speaks for the two dry
  // runs alone.
  f.journal.clear();
  auto refused =
      f.call("cert.issue", R"({"name":"wiki","purpose":"mail","names":["wiki.example"],"dry_run":true})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "refused: purpose \"mail\" is not one of server, client, server-and-client");

  auto dry =
      f.call("cert.issue", R"({"name":"wiki","purpose":"server","names":["wiki.example"],"dry_run":true})");
  ASSERT_TRUE(dry.ok()) << dry.error().Text();
  EXPECT_TRUE(str(dry->at("would")).starts_with("issue wiki for wiki.example from ")) << dry->at("would");
  // Nothing has been signed in a dry run, so the certificate in the reply has empty lists for
  // names and chain; the names asked for appear in the "would" text instead.
  EXPECT_EQ(text(dry->at("certificate").at("certificate").at("names")), "[]");
  EXPECT_EQ(text(dry->at("certificate").at("chain")), "[]");
  EXPECT_TRUE(f.journal.empty());
  EXPECT_FALSE(fsutil::Exists(f.cd.store.path("wiki")));
}

TEST_F(Ensure, AnIssuedCertificateIsWhatOpensslExpects) {
  ensure();
  // Set before certs() is called, since the revocation list address looked for in the certificate
  // below carries this host name.
  f.cd.fqdn = "box.example.internal";
  const certcore::Certs c = f.certs();
  const certcore::p2Args a{
      .Name = "wiki", .Names = {"*.wiki.example", "192.0.2.9"}, .Purpose = "server", .Confirm = true};
  // Calls issue directly, past the registered handler, to get the typed result instead of JSON;
  // the run is journalled all the same.
  auto r = issue(c, nullptr, a);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Certificate.Name, "wiki");
  EXPECT_EQ(r->Certificate.Source, "authority");
  // The common name is the first of the requested names, here the wildcard.
  EXPECT_EQ(r->Certificate.Certificate.CommonName, "*.wiki.example");
  ASSERT_FALSE(f.journal.empty());
  EXPECT_NE(f.journal.back().find("target=\"wiki\" by=\"unidentified\" outcome=done sha256=" +
                                  r->Certificate.Certificate.SHA256 + " detail=\"\""),
            std::string::npos)
      << f.journal.back();

  const std::string dir = f.cd.store.path("wiki");
  const std::string x509 = f.sh("openssl x509 -noout -text -in " + dir + "/cert.pem");
  auto authority = pki::Open(f.cd.authorityDir);
  ASSERT_TRUE(authority.ok());
  // Each string is looked for in openssl's own printout, so the extensions are judged by an
  // independent reader. The revocation list is named after the intermediate, which signs the leaf,
  // and not after the root.
  for (const std::string& want :
       {std::string("DNS:*.wiki.example, IP Address:192.0.2.9"), std::string("TLS Web Server Authentication"),
        std::string("O = Quorvane"),
        "URI:http://box.example.internal/pki/crl/" + pki::IssuerID(authority->Intermediate) + ".crl"}) {
    EXPECT_NE(x509.find(want), std::string::npos) << want << "\n" << x509;
  }
  const base::Time nb = pki::NotBefore(f.cd.store.Get("wiki")->Leaf);
  // The certificate starts an hour before it is issued, which tolerates clients whose clocks run
  // behind. One issued at 12:00:00 is valid from 11:00:00; the 60 seconds either way allow for a
  // slow run.
  EXPECT_NEAR(static_cast<double>(base::Time::Now().sec - nb.sec), 3600.0, 60.0);
  // The root alone is given as trusted and the intermediate comes from chain.pem as untrusted, so
  // the check needs the stored chain to be complete. The sslserver purpose makes openssl judge the
  // key usage too.
  f.sh("openssl verify -purpose sslserver -CAfile " + f.cd.authorityDir + "/root.crt -untrusted " + dir +
       "/chain.pem " + dir + "/cert.pem");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/key.pem").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those would fail the test as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The same confirmed request again: a kept name is refused, never overwritten.
  auto again = issue(c, nullptr, a);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "refused: a certificate named wiki is kept already; choose another name");
}

}  // namespace
}  // namespace tools::certs

namespace tools::certs {
namespace {

// Every flush point of the tools that make one change, the directory
// flushes failing one at a time. Before the change is in place the call is
// an error that says nothing was changed, and nothing was; once it is, the
// normal reply with the "unflushed" warning, journalled done with it, and
// a repeat finds the change made. After each run the next start leaves
// every store whole.
struct FlushCase {
  std::string name;
  std::string tool;
  // Takes the fixture because the import case needs the bundle it makes; it is called once, after
  // the bench is populated.
  std::function<boost::json::object(const Fixture&)> args;
  std::function<bool(const Fixture&)> made;  // whether the change is on disk
  std::string again;                          // what a repeat once it is made answers
  std::string removes = {};                   // the entry the call removes
};

class FlushPoints : public ::testing::TestWithParam<FlushCase> {};

// A reply without warnings may lack the key altogether, which counts as an empty list and not as
// an error.
std::vector<std::string> warningIDs(const boost::json::value& reply) {
  std::vector<std::string> ids;
  if (!reply.as_object().contains("warnings")) return ids;
  for (const auto& w : reply.at("warnings").as_array()) ids.push_back(str(w.at("id")));
  return ids;
}

bool has(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST_P(FlushPoints, TheReplyAgreesWithTheDiskAndTheNextStartSettles) {
  const FlushCase& c = GetParam();
  testing::CrashBench b;
  b.Populate();
  // A fatal assertion inside Populate returns from Populate alone, so the test has to stop itself
  // before it saves a half-made state.
  if (HasFatalFailure()) return;
  b.Save();
  if (!c.removes.empty()) b.MayGo(c.removes);
  // Built once, so that each run of the sweep and each repeat sends the very same request.
  const std::string args = argsText(c.args(b.f));
  int before = 0, after = 0;
  // The callback gets n = 0 for the run in which no flush fails, and otherwise the number of the
  // flush that did. A return in it, or a failed ASSERT, ends that one run's checks and not the
  // sweep.
  const int points = b.FlushSweep(c.tool, args, [&](int n, const base::Result<boost::json::value>& r) {
    // Disk state and journal line are both taken before the repeat further down, which would add a
    // line of its own and make back() the wrong one.
    const bool made = c.made(b.f);
    const std::string line = b.f.journal.empty() ? "" : b.f.journal.back();
    if (!r.ok()) {
      ++before;
      // With no flush failing there is no excuse for an error.
      EXPECT_NE(n, 0) << r.error().Text();
      EXPECT_FALSE(made) << "an error, and the change made: " << r.error().Text();
      EXPECT_TRUE(r.error().Is(base::ErrUnchanged)) << r.error().Text();
      EXPECT_NE(r.error().Text().find("could not be flushed to disk: input/output error; nothing was changed; check the disk and repeat the call"),
                std::string::npos)
          << r.error().Text();
      EXPECT_NE(line.find("outcome=failed"), std::string::npos) << line;
      return;
    }
    EXPECT_TRUE(made) << "the reply, and no change made";
    const std::vector<std::string> ids = warningIDs(*r);
    // Holds in both directions: a failed flush must be reported, and the undisturbed run must not
    // warn. The journal line is held to the same rule below.
    EXPECT_EQ(has(ids, "unflushed"), n != 0);
    EXPECT_NE(line.find("outcome=done"), std::string::npos) << line;
    EXPECT_EQ(line.find("could not be flushed to disk") != std::string::npos, n != 0) << line;
    if (n != 0) ++after;
    // The repeat shows that the warned-of change really took: it is refused because the entry is
    // already there, or already gone.
    auto again = b.f.call(c.tool, args);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().Text().find(c.again), std::string::npos) << again.error().Text();
  });
  // Each failing flush has to land in exactly one of the two counts; the undisturbed run is in
  // neither. With 5 points, 3 errors and 2 warned replies would balance.
  EXPECT_EQ(points, before + after);
  // Without this a sweep whose failures all came before the change would pass, and the warning
  // path would go untested.
  EXPECT_GT(after, 0) << "no flush after the change";
}

INSTANTIATE_TEST_SUITE_P(
    Tools, FlushPoints,
    ::testing::Values(
        FlushCase{"Issue", "cert.issue",
                  [](const Fixture&) {
                    // A name the store does not hold yet, so the refused repeat can be put down to
                    // this call's own change.
                    return boost::json::object{{"name", "fresh"},
                                               {"purpose", "server"},
                                               {"names", boost::json::array{"fresh.box"}},
                                               {"confirm", true}};
                  },
                  [](const Fixture& f) { return f.cd.store.Get("fresh").ok(); }, "kept already"},
        FlushCase{"Import", "cert.import",
                  [](const Fixture& f) {
                    // The bundle comes from the fixture, and ext2 is a new name beside the ext
                    // entry that the delete case removes.
                    return boost::json::object{{"name", "ext2"}, {"purpose", "server"}, {"pem", f.bundle()}};
                  },
                  [](const Fixture& f) { return f.cd.store.Get("ext2").ok(); }, "kept already"},
        FlushCase{"Delete", "cert.delete",
                  [](const Fixture&) { return boost::json::object{{"name", "ext"}, {"confirm", "ext"}}; },
                  [](const Fixture& f) { return f.cd.store.Get("ext").error().Is(certstore::ErrNotFound); },
                  "no certificate by that name", "ext"},
        FlushCase{"RootExportOffline", "cert.root_export_offline",
                  [](const Fixture&) {
                    // The change here is a removal outside the store: it counts as made once
                    // root.key is gone from the authority's directory.
                    return boost::json::object{{"password", "correct horse battery"}, {"confirm", true}};
                  },
                  [](const Fixture& f) { return !fsutil::Exists(f.cd.authorityDir + "/root.key"); },
                  "the root key is not on this machine already"}),
    [](const auto& info) { return info.param.name; });

// Runs on a bare fixture with no authority, so the plan has a blocker of its own to report beside
// the missing confirmation.
TEST(Preflight, IssueIsJudgedByItsOwnNamesAndItsOwnPlan) {
  testing::Fixture f;
  auto stray = preflight(Rows(f.d, f.cd), R"({"action":"cert.issue","password":"x"})");
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(stray.error().Text(),
            "arguments: \"password\" is not an argument of cert.issue; send only the arguments in its input "
            "schema");

  // Sends neither dry_run nor confirm. Preflight itself succeeds and reports the action as offered
  // but not viable, with the missing confirmation as the first blocker and the missing authority
  // as the last.
  auto r = preflight(Rows(f.d, f.cd),
                     R"({"action":"cert.issue","name":"wiki","purpose":"server","names":["wiki.example"]})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->Offered);
  EXPECT_FALSE(r->Viable);
  ASSERT_FALSE(r->Blockers.empty());
  EXPECT_EQ(r->Blockers[0].ID, "dry-run-or-confirm");
  EXPECT_EQ(r->Blockers.back().ID, "no-authority");
  // Asking whether a call would work is not a call, so neither question leaves a journal line.
  EXPECT_TRUE(f.journal.empty());
}

}  // namespace
}  // namespace tools::certs
