// cert.revoke through its handler and its plan: the first blocker of each
// wrong request, what openssl makes of the list it serves, the ways a
// confirmed call can stop half-way and the repeat that finishes it, and
// every flush point of the call.
#include "tools/certs/revoke.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "host/rcd/names.h"
#include "internal/fsutil/files.h"
#include "pki/checks.h"
#include "pki/summary.h"
#include "tools/certs/authority_rows.h"
#include "tools/certs/testing/crash.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::Fixture;
using testing::str;

// A plain error, which is no Refusal, gives a fixed text instead of a null dereference, so a
// comparison with the expected ID fails with something readable.
std::string idOf(const base::Error& err) {
  const rcd::Refusal* r = rcd::AsRefusal(err);
  return r != nullptr ? r->ID : "<not a refusal>";
}

// Base of the TEST_F cases: an authority, two server certificates it issued (wiki and mail) and
// one entry named imported that the Imported case expects to be refused. GoogleTest builds a new
// object per test, so a revocation made in one test does not reach the next.
class Revoke : public ::testing::Test {
 protected:
  // A failed ASSERT here also keeps the test body from running, so the tests can rely on both
  // entries being in the store.
  void SetUp() override {
    ASSERT_TRUE(f.call("cert.authority_ensure", "{}").ok());
    for (const char* name : {"wiki", "mail"}) {
      auto r = f.call("cert.issue", argsText({{"name", name},
                                              {"purpose", "server"},
                                              {"names", boost::json::array{std::string(name) + ".example"}},
                                              {"confirm", true}}));
      ASSERT_TRUE(r.ok()) << r.error().Text();
    }
    f.keep("imported");
    // The setup calls may leave lines of their own; the tests expect an empty journal or an exact
    // number of lines, so they start from none.
    f.journal.clear();
  }
  // The serial is read from the stored leaf at each call, so the name must be in the store: the
  // result of Get is dereferenced unchecked.
  std::string serial(const std::string& name) const {
    return pki::Describe(f.cd.store.Get(name)->Leaf, base::Time::Now()).Serial;
  }
  // "0x00:1a:2b..." for serial 1A2B...: the form people paste.
  std::string pasted(const std::string& name) const {
    // The leading 00 byte and the separators are there to be normalised away: the tests expect
    // this form to find the same entry as the bare serial does.
    std::string s = "0x00";
    std::string hex = serial(name);
    // The loop below takes two digits at a time, so an odd count is padded first: A2B becomes 0A2B
    // and then 0x00:0a:2b. Without the zero it would be split as A2 and B.
    if (hex.size() % 2 == 1) hex = "0" + hex;
    for (size_t i = 0; i < hex.size(); i += 2) s += ":" + hex.substr(i, 2);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  std::string inter() const { return f.cd.authorityDir + "/intermediate.crt"; }
  // The list's file name comes from the issuer ID of the intermediate, so the authority is opened
  // to build the path, and one must exist by then.
  std::string listFile() const {
    return f.cd.publicDir + "/crl/" + pki::IssuerID(pki::Open(f.cd.authorityDir)->Intermediate) + ".crl";
  }

  Fixture f;
};

// One row of the plan table. An empty id means that the plan must have no blocker; such a row can
// still ask for a warning, as the not-kept-here ones do.
struct PlanCase {
  std::string name;
  // These are laid over the two defaults key by key, so a row can replace them: confirm false in
  // NeitherDryRunNorConfirm wins over the default true.
  boost::json::object args;   // over reason keyCompromise and confirm
  std::string id = {};        // the first blocker; empty for none
  std::string message = {};   // its message, when not empty ($S: the serial of the named entry)
  std::string warning = {};   // the first warning's id, when not empty
  // A serial exists only once SetUp has issued the certificate, so the table names the entry and
  // the test looks the serial up. The same entry supplies $S in message.
  std::string serialOf = {};  // an entry whose pasted serial goes into args
};

// Takes the stored certificates from Revoke and the row from WithParamInterface; Revoke already
// derives from ::testing::Test, so TestWithParam would bring in a second Test base.
class RevokePlan : public Revoke, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(RevokePlan, FirstBlocker) {
  const PlanCase& c = GetParam();
  boost::json::object args{{"reason", "keyCompromise"}, {"confirm", true}};
  for (const auto& [k, v] : c.args) args[k] = v;
  if (!c.serialOf.empty()) args["serial"] = pasted(c.serialOf);
  certcore::p2Args a;
  // decodeArgs returns an error that is false when there is none. Rows with wrong values must
  // still decode, since it is the plan that has to refuse them.
  ASSERT_FALSE(decodeArgs(argsText(args), a, certcore::certRules(testing::paramsOf("cert.revoke"))));
  auto [p, t] = planRevoke(f.certs(), a);
  if (c.id.empty()) {
    // The streamed part is evaluated only when the expectation fails, which is when there is a
    // blocker 0 to read.
    EXPECT_TRUE(p.blockers.empty()) << p.blockers[0].Message;
  } else {
    ASSERT_FALSE(p.blockers.empty());
    // Just the first blocker is compared; a request wrong in several ways may carry more, so the
    // order in which the plan checks things is part of what the table fixes.
    EXPECT_EQ(p.blockers[0].ID, c.id);
    if (!c.message.empty()) {
      std::string want = c.message;
      // Replaces the two characters of $S once, with the bare serial rather than the pasted form:
      // for serial 1A2B, "serial $S is" becomes "serial 1A2B is".
      if (auto at = want.find("$S"); at != std::string::npos) want.replace(at, 2, serial(c.serialOf));
      EXPECT_EQ(p.blockers[0].Message, want);
    }
  }
  if (!c.warning.empty()) {
    ASSERT_FALSE(p.warnings.empty());
    EXPECT_EQ(p.warnings[0].ID, c.warning);
  }
  // Planning alone must leave no journal line, whether or not the request is blocked.
  EXPECT_TRUE(f.journal.empty());
}

// The serial rows mark the edges of what is accepted. Zero and a sign are refused, and the message
// quotes the text as it was sent. 64 digits pass and 65 do not, and a leading zero counts towards
// the length: "0" and 64 ones is refused although the number would fit in 64 digits. A well-formed
// serial that no stored entry has is not blocked; it gets a warning, so a certificate whose entry
// is gone can still be revoked.
INSTANTIATE_TEST_SUITE_P(
    Cases, RevokePlan,
    ::testing::Values(
        PlanCase{.name = "ByName", .args = {{"name", "wiki"}}},
        PlanCase{.name = "ByPastedSerial", .args = {}, .serialOf = "wiki"},
        PlanCase{.name = "NeitherDryRunNorConfirm",
                 .args = {{"name", "wiki"}, {"confirm", false}},
                 .id = "dry-run-or-confirm"},
        PlanCase{.name = "CapitalisedReason",
                 .args = {{"name", "wiki"}, {"reason", "KeyCompromise"}},
                 .id = "bad-reason",
                 .message =
                     "reason \"KeyCompromise\" is not one of unspecified, keyCompromise, affiliationChanged, "
                     "superseded, cessationOfOperation, privilegeWithdrawn"},
        PlanCase{.name = "NameAndSerial",
                 .args = {{"name", "wiki"}, {"serial", "1A"}},
                 .id = "name-or-serial",
                 .message = "send exactly one of name and serial"},
        PlanCase{.name = "NeitherNameNorSerial", .args = {}, .id = "name-or-serial"},
        PlanCase{.name = "UnknownName", .args = {{"name", "nope"}}, .id = "no-such-certificate"},
        PlanCase{
            .name = "ServiceCertificate",
            .args = {{"name", "quorvane-web"}},
            .id = "service-certificate",
            .message = "quorvane-web is one of the installation's own service certificates; it is renewed, "
                       "not revoked here"},
        PlanCase{
            .name = "ServiceCertificateBySerial",
            .args = {},
            .id = "service-certificate",
            .message = "serial $S is quorvane-web, one of the installation's own service certificates; it is "
                       "renewed, not revoked here",
            .serialOf = "quorvane-web"},
        PlanCase{
            .name = "Imported",
            .args = {{"name", "imported"}},
            .id = "not-issued-here",
            .message = "imported was imported, not issued by this installation's authority; its own issuer "
                       "revokes it"},
        PlanCase{.name = "SerialZero",
                 .args = {{"serial", "0x00"}},
                 .id = "bad-serial",
                 .message = "serial \"0x00\" is not a hex number"},
        PlanCase{.name = "SerialNegative", .args = {{"serial", "-1A"}}, .id = "bad-serial"},
        PlanCase{.name = "Serial65Digits", .args = {{"serial", std::string(65, '1')}}, .id = "bad-serial"},
        PlanCase{.name = "Serial65CharactersLeadingZero",
                 .args = {{"serial", "0" + std::string(64, '1')}},
                 .id = "bad-serial"},
        PlanCase{
            .name = "Serial64Digits", .args = {{"serial", std::string(64, 'F')}}, .warning = "not-kept-here"},
        PlanCase{
            .name = "SerialNotKeptHere", .args = {{"serial", "0x00:1a:2b"}}, .warning = "not-kept-here"}),
    [](const auto& info) { return info.param.name; });

// Reads the schema of the tool's row without calling the tool, so a bare fixture with no authority
// is enough.
TEST(RevokeSchema, BoundsTheSerialAndRequiresTheReason) {
  Fixture f;
  const auto rows = authorityRows(std::make_shared<const certcore::Certs>(f.d, f.cd));
  auto row =
      std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.spec.Name == "cert.revoke"; });
  // Stops the test before row is dereferenced below, should the tool be missing from the rows.
  ASSERT_NE(row, rows.end());
  auto schema = row->spec.RenderSchema();
  // The row changes the rendered schema in place, so the expectations have to come after this step
  // to see both parts.
  row->spec.AdjustSchema(schema);
  EXPECT_EQ(schema.at("additionalProperties"), false);
  // The limit is on the text as sent, so it is wider than the 64 digits the plan accepts: in the
  // pasted form those take 4 characters for 0x00 and 3 for each of 32 bytes, 100 in all.
  EXPECT_EQ(schema.at("properties").at("serial").at("maxLength"), 128);
  EXPECT_EQ(schema.at("properties").at("name").at("maxLength"), 63);
  EXPECT_EQ(schema.at("properties").at("confirm").at("maxLength"), 63);
  // Name and serial are both optional here, since exactly one is wanted; the plan enforces that
  // with its name-or-serial blocker.
  EXPECT_EQ(schema.at("required"), (boost::json::array{"reason"}));
  const auto& reasons = schema.at("properties").at("reason").at("enum");
  EXPECT_EQ(reasons, (boost::json::array{"unspecified", "keyCompromise", "affiliationChanged", "superseded",
                                         "cessationOfOperation", "privilegeWithdrawn"}));
}

// Uses a second fixture, on which no authority was made, rather than the one SetUp filled. A
// single blocker is expected although wiki is unknown there too: without an authority the plan
// does not go on to look for the name.
TEST_F(Revoke, NeedsAnAuthorityAndTheLists) {
  Fixture bare;
  auto [p, t] =
      planRevoke(bare.certs(), certcore::p2Args{.Name = "wiki", .Reason = "superseded", .DryRun = true});
  ASSERT_EQ(p.blockers.size(), 1u);
  EXPECT_EQ(p.blockers[0].ID, "no-authority");
  EXPECT_EQ(p.blockers[0].Message,
            "this installation has no certificate authority yet; cert.authority_ensure makes one");

  // With no public directory there is nowhere to serve a list from. The authority is still
  // missing, yet not-offered is now the one blocker, so this check comes before that for the
  // authority.
  bare.cd.publicDir.clear();
  auto [off, _] =
      planRevoke(bare.certs(), certcore::p2Args{.Name = "wiki", .Reason = "superseded", .DryRun = true});
  EXPECT_FALSE(off.offered);
  ASSERT_EQ(off.blockers.size(), 1u);
  EXPECT_EQ(off.blockers[0].ID, "not-offered");
}

// By name and by a pasted serial; openssl reads the served list and refuses
// the certificate; a second call is refused.
TEST_F(Revoke, TheServedListNamesTheRevokedCertificates) {
  // The dry run shows the state before the revocation: no time, no revoked entry and no journal
  // line. Its list number is kept as the baseline for the confirmed call.
  auto dry = f.call("cert.revoke", R"({"name":"wiki","reason":"keyCompromise","dry_run":true})");
  ASSERT_TRUE(dry.ok()) << dry.error().Text();
  EXPECT_EQ(str(dry->at("revoked_at")), "");
  EXPECT_EQ(dry->at("crl").at("revoked").as_array().size(), 0u);
  const int64_t before = dry->at("crl").at("number").as_int64();
  EXPECT_TRUE(f.journal.empty());

  auto byName = f.call("cert.revoke", R"({"name":"wiki","reason":"keyCompromise","confirm":true})");
  ASSERT_TRUE(byName.ok()) << byName.error().Text();
  EXPECT_NE(str(byName->at("revoked_at")), "");
  EXPECT_EQ(str(byName->at("serial")), serial("wiki"));
  // A new list must carry a higher number than the one before it, as RFC 5280 requires of CRL
  // numbers.
  EXPECT_GT(byName->at("crl").at("number").as_int64(), before);
  ASSERT_EQ(byName->at("crl").at("revoked").as_array().size(), 1u);
  EXPECT_EQ(str(byName->at("crl").at("revoked").at(0).at("name")), "wiki");
  const std::string issuer = pki::IssuerID(pki::Open(f.cd.authorityDir)->Intermediate);
  // One line in all, so the dry run added none and the confirmed call exactly one.
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("tool=cert.revoke target=\"wiki\" by=\"unidentified\" outcome=done serial=" +
                              serial("wiki") + " reason=keyCompromise issuer=" + issuer + " detail=\"\""),
            std::string::npos)
      << f.journal[0];
  EXPECT_FALSE(f.cd.store.Get("wiki")->Meta.Revoked.IsZero());

  // Kept in a variable because the repeat further down sends the same pasted text again.
  const std::string pastedMail = pasted("mail");
  auto bySerial =
      f.call("cert.revoke", argsText({{"serial", pastedMail}, {"reason", "superseded"}, {"confirm", true}}));
  ASSERT_TRUE(bySerial.ok()) << bySerial.error().Text();
  EXPECT_EQ(str(bySerial->at("name")), "mail");
  EXPECT_FALSE(f.cd.store.Get("mail")->Meta.Revoked.IsZero());

  const std::string text =
      f.sh("openssl crl -inform DER -in " + listFile() + " -CAfile " + inter() + " -noout -text 2>&1");
  // openssl prints whole bytes: an odd number of digits gains a zero.
  auto printed = [&](const std::string& name) {
    // For example A2B is looked for as 0A2B, while 1A2B is looked for unchanged.
    const std::string hex = serial(name);
    return "Serial Number: " + (hex.size() % 2 == 1 ? "0" + hex : hex);
  };
  // "verify OK" shows that the list's signature checks against the intermediate given as CAfile;
  // openssl writes it to standard error, hence the 2>&1 above. The other texts show both serials,
  // both reasons and the number extension.
  const std::vector<std::string> wants{"verify OK",     printed("wiki"), "Key Compromise",
                                       printed("mail"), "Superseded",    "X509v3 CRL Number"};
  for (const std::string& want : wants) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  const std::string dir = f.cd.store.path("wiki");
  f.sh("openssl crl -inform DER -in " + listFile() + " -out crl.pem");
  // openssl verify exits with an error for a revoked certificate, and || true keeps that from
  // counting as a failed command, so the text can be examined. -crl_check looks at the leaf alone,
  // so no list from the root is needed.
  const std::string verdict =
      f.sh("openssl verify -crl_check -CAfile " + f.cd.authorityDir + "/root.crt -untrusted " + inter() +
           " -CRLfile crl.pem " + dir + "/cert.pem 2>&1 || true");
  EXPECT_NE(verdict.find("certificate revoked"), std::string::npos) << verdict;

  // The repeats use a name and a pasted serial, so both ways of naming the certificate must reach
  // the already-revoked answer.
  for (const std::string& again :
       {std::string(R"({"name":"wiki","reason":"keyCompromise","confirm":true})"),
        argsText({{"serial", pastedMail}, {"reason", "superseded"}, {"confirm", true}})}) {
    auto r = f.call("cert.revoke", again);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("revoked"), std::string::npos) << r.error().Text();
    EXPECT_TRUE(idOf(r.error()) == "already-revoked") << r.error().Text();
  }
}

// The store entry cannot be marked (its directory is read-only to an
// unprivileged agent): the revocation is recorded and listed, so the call
// answers it, with the warning that the mark failed and what finishes it;
// the repeat finishes the mark and answers as the first call would.
TEST_F(Revoke, ARetryFinishesAMarkThatFailed) {
  // The parent directories get 0755 so that uid 65534 can pass through them, and the tree below is
  // given to it so that the record and the lists can be written. Only wiki's own directory loses
  // its write permission, which makes the mark the one step that fails.
  f.sh("chmod 0755 " + f.root.path() + " " + f.root.Sub("var") + " " + f.root.Sub("var/db") +
       " && chown -R 65534:65534 " + f.root.Sub("var/db/quorvane") + " && chmod 0555 " +
       f.cd.store.path("wiki"));
  const certcore::Certs c = f.certs();
  const certcore::p2Args a{.Name = "wiki", .Reason = "cessationOfOperation", .Confirm = true};
  // Root would ignore the 0555 mode, so the call runs without privileges. All that is checked
  // later, the time, the warnings and the journal, is put into the one string this run returns.
  const std::string first = testing::unprivileged([&] {
    auto r = revoke(c, nullptr, a);
    if (!r.ok()) return "failed: " + r.error().Text();
    std::string out = "revoked_at=" + r->RevokedAt;
    for (const auto& w : r->Warnings) out += "\n" + w.ID + ": " + w.Message;
    for (const auto& line : f.journal) out += "\n" + line;
    return out;
  });
  const std::string warning = "unmarked: serial " + serial("wiki") +
                              " is revoked and listed, but marking wiki revoked in the store failed: ";
  // The 2 is the first digit of the year, so this fails both for an empty time and for the
  // "failed: " text.
  EXPECT_TRUE(first.starts_with("revoked_at=2")) << first;
  EXPECT_NE(first.find("\n" + warning), std::string::npos) << first;
  EXPECT_NE(first.find("; the revocation record holds it, so no renewal issues it again, and this cert.revoke "
                       "call repeated, the next change of the authority or the agent's next start marks it"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("outcome=done serial=" + serial("wiki")), std::string::npos) << first;
  // The state half-way: the store entry is unmarked while the record below already holds the
  // serial.
  EXPECT_TRUE(f.cd.store.Get("wiki")->Meta.Revoked.IsZero());
  auto state = revocation::Lists{f.cd.revocationDir, f.cd.publicDir}.Load();
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->Entries.size(), 1u);

  f.journal.clear();
  // Runs with the test's own rights, outside unprivileged, so the read-only directory no longer
  // stops the mark.
  auto retry = revoke(c, nullptr, a);
  ASSERT_TRUE(retry.ok()) << retry.error().Text();
  // The time is that of the recorded revocation, not of the retry, and the store entry is marked
  // with that same time below.
  EXPECT_EQ(retry->RevokedAt, Stamp(state->Entries[0].RevokedAt));
  EXPECT_EQ(retry->CRL.Revoked.size(), 1u);
  ASSERT_EQ(retry->Warnings.size(), 1u);
  EXPECT_EQ(retry->Warnings[0].ID, "mark-unfinished");
  EXPECT_EQ(retry->Warnings[0].Message, "serial " + serial("wiki") +
                                            " is revoked and listed already, but wiki is not yet marked revoked "
                                            "in the store; this call finishes that, so it is never renewed");
  EXPECT_EQ(f.cd.store.Get("wiki")->Meta.Revoked, state->Entries[0].RevokedAt);
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("outcome=done serial="), std::string::npos) << f.journal[0];
  // The repeat must not add a second entry for a serial the record already holds.
  EXPECT_EQ((revocation::Lists{f.cd.revocationDir, f.cd.publicDir}.Load()->Entries.size()), 1u);

  auto third = revoke(c, nullptr, a);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(idOf(third.error()), "already-revoked");
}

// A revocation recorded whose list was never issued (the lists failed
// after the record, and the store was marked): a repeat by name does not
// take the mark for the whole revocation, issues the list and says so; only
// then is the certificate revoked already. The same for a mark without the
// record.
TEST_F(Revoke, ARepeatListsARevocationTheServedListLacks) {
  const revocation::Lists lists{f.cd.revocationDir, f.cd.publicDir};
  auto authority = pki::Open(f.cd.authorityDir);
  ASSERT_TRUE(authority.ok());
  // The first signer is the one taken as current; its ID goes into the record entry and its list
  // is the one checked.
  const pki::Signer current = authority->Signers(base::Time::Now())[0];
  base::Made made;
  // Issued before the record is changed, so a served list exists that lacks the serial. Publishing
  // after the save below would list it and leave nothing to repeat.
  ASSERT_TRUE(lists.Publish(*authority, base::Time::Now(), true, nullptr, made).ok());
  auto state = lists.Load();
  ASSERT_TRUE(state.ok());
  state->Entries.push_back(
      {.Serial = serial("wiki"), .Issuer = current.ID, .Reason = "keyCompromise", .RevokedAt = base::Time::Now(),
       .Name = "wiki"});
  // Writes the record directly, with no Publish after it, which is the state of a call stopped
  // between the two.
  ASSERT_FALSE(lists.save(*state, made));
  auto wiki = f.cd.store.Get("wiki");
  ASSERT_TRUE(wiki.ok());
  certstore::Meta marked = wiki->Meta;
  marked.Revoked = base::Time::Now();
  ASSERT_FALSE(f.cd.store.SetMeta("wiki", marked, made));
  auto mail = f.cd.store.Get("mail");
  ASSERT_TRUE(mail.ok());
  // Starts again from mail's own metadata, so nothing of wiki's is carried over. Mail gets the
  // mark but no record entry, whereas wiki has both.
  marked = mail->Meta;
  marked.Revoked = base::Time::Now();
  ASSERT_FALSE(f.cd.store.SetMeta("mail", marked, made));
  // Confirms the starting point: without this, a list already naming wiki would make the later
  // check of Names prove nothing.
  ASSERT_FALSE(lists.Names(current, serial("wiki")));

  struct Step {
    std::string name, warning, message;
  };
  // wiki is recorded and marked but not listed, mail is marked only. Both must end listed, and the
  // second call, which finds nothing left to do, must be refused.
  for (const Step& step :
       {Step{"wiki", "list-unfinished",
             "serial " + serial("wiki") + " is revoked already, but the revocation list of " +
                 pki::CommonName(current.Cert) + " does not name it yet; this call issues that list again and "
                 "serves it"},
        Step{"mail", "unrecorded",
             "mail is marked revoked in the store, but the revocation record does not hold serial " +
                 serial("mail") + "; this call records it and lists it"}}) {
    SCOPED_TRACE(step.name);
    const std::string args = argsText({{"name", step.name}, {"reason", "keyCompromise"}, {"confirm", true}});
    auto r = f.call("cert.revoke", args);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->at("warnings").as_array().size(), 1u);
    EXPECT_EQ(str(r->at("warnings").at(0).at("id")), step.warning);
    EXPECT_EQ(str(r->at("warnings").at(0).at("message")), step.message);
    EXPECT_TRUE(lists.Names(current, serial(step.name)));
    auto again = f.call("cert.revoke", args);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(idOf(again.error()), "already-revoked");
    EXPECT_TRUE(again.error().Text().find(step.name + " was revoked on ") != std::string::npos)
        << again.error().Text();
  }
}

// The lists cannot be described once the revocation is recorded: the call
// still answers with the recorded time and an empty list description.
TEST_F(Revoke, ADescriptionThatFailsAfterTheRevocationDoesNotFailTheCall) {
  // Stands in for the function that describes the lists and fails on every call, so the dry run
  // and the confirmed call meet the same error.
  const describeFn unreadable = [](const revocation::Lists&, const pki::Authority&, std::string_view,
                                   base::Time) -> base::Result<std::vector<revocation::Info>> {
    return base::Error::New("the served list is unreadable");
  };
  auto dry = revoke(f.certs(), nullptr,
                    certcore::p2Args{.Name = "wiki", .Reason = "unspecified", .DryRun = true}, unreadable);
  auto r = revoke(f.certs(), nullptr,
                  certcore::p2Args{.Name = "wiki", .Reason = "unspecified", .Confirm = true}, unreadable);
  // Nothing has been recorded in a dry run, so here the error may be the answer; after a confirmed
  // revocation it would wrongly suggest that nothing happened.
  ASSERT_FALSE(dry.ok());
  EXPECT_EQ(dry.error().Text(), "the served list is unreadable");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE(r->RevokedAt, "");
  EXPECT_EQ(r->CRL.Number, 0);
  EXPECT_TRUE(r->CRL.Revoked.empty());
  // The revocation is journalled first as done, and the failed description gets a line of its own,
  // so the error is not lost although the reply succeeds.
  ASSERT_EQ(f.journal.size(), 2u);
  EXPECT_NE(f.journal[0].find("outcome=done"), std::string::npos) << f.journal[0];
  EXPECT_NE(f.journal[1].find("the served list is unreadable"), std::string::npos) << f.journal[1];
}

// Every flush point of a revocation, the directory flushes failing one at
// a time (the revocation record's, the lists', the stored entry's). Before
// the record holds the serial the call is an error that says nothing was
// changed, and nothing was. Once it does, the call answers the revocation
// with the warning of what failed after it; the served list names the
// serial at once, or after the one repeat its warning asks for, which says
// it lists it. The reply agrees with the disk, and the next start leaves
// every store whole.
TEST(RevokeFlushPoints, TheServedListFollowsTheRecordAtEveryPoint) {
  testing::CrashBench b;
  b.Populate();
  // An ASSERT that fails inside Populate returns from Populate alone, so the test has to ask for
  // it and stop here.
  if (HasFatalFailure()) return;
  b.Save();
  Fixture& f = b.f;
  const std::string args = argsText({{"name", "app"}, {"reason", "keyCompromise"}, {"confirm", true}});
  const revocation::Lists lists{f.cd.revocationDir, f.cd.publicDir};
  // before counts the errors, after the failed flushes that still gave a reply, and repeated the
  // points that needed another call.
  int before = 0, after = 0, repeated = 0;
  // n is 0 for the run in which no flush fails. Store, authority and record are opened anew at
  // each point, so the checks compare the reply with what is on disk.
  const int points = b.FlushSweep("cert.revoke", args, [&](int n, const base::Result<boost::json::value>& r) {
    auto app = f.cd.store.Get("app");
    ASSERT_TRUE(app.ok()) << app.error().Text();
    const std::string serial = revocation::NormalSerial(pki::Describe(app->Leaf, {}).Serial);
    auto authority = pki::Open(f.cd.authorityDir);
    ASSERT_TRUE(authority.ok());
    const pki::Signer issuer = authority->Signers(base::Time::Now())[0];
    auto record = lists.Load();
    ASSERT_TRUE(record.ok()) << record.error().Text();
    // Points into record, or is null when the serial is absent, so record has to stay alive and
    // unchanged while it is used.
    const revocation::Entry* recorded = record->Find(serial, issuer.ID);
    const bool marked = !app->Meta.Revoked.IsZero();
    const std::string line = f.journal.empty() ? "" : f.journal.back();
    if (!r.ok()) {
      ++before;
      // With no flush failing the call has to succeed, so an error is accepted only at the other
      // points.
      EXPECT_NE(n, 0);
      EXPECT_EQ(recorded, nullptr) << "an error, and the serial recorded: " << r.error().Text();
      EXPECT_FALSE(marked);
      EXPECT_FALSE(lists.Names(issuer, serial));
      EXPECT_TRUE(r.error().Is(base::ErrUnchanged)) << r.error().Text();
      EXPECT_NE(line.find("outcome=failed"), std::string::npos) << line;
      // Leaves just this point's check; the rest applies to calls that answered with a revocation.
      return;
    }
    ASSERT_NE(recorded, nullptr) << "the reply, and the serial not recorded";
    EXPECT_EQ(str(r->at("revoked_at")), Stamp(recorded->RevokedAt));
    EXPECT_NE(line.find("outcome=done serial=" + serial), std::string::npos) << line;
    std::set<std::string> ids;
    // The reply may leave the member out when there are no warnings, and at() would throw then.
    if (r->as_object().contains("warnings")) {
      for (const auto& w : r->at("warnings").as_array()) ids.insert(str(w.at("id")));
    }
    if (n == 0) {
      EXPECT_TRUE(ids.empty());
    } else {
      ++after;
      EXPECT_FALSE(ids.empty()) << "a flush failed after the revocation, and no warning";
    }
    // What the reply says is what the disk holds.
    const bool listed = lists.Names(issuer, serial);
    // Comparing the two truth values checks both directions: a missing list must be warned of, and
    // a warning must not appear when the serial is listed. The next line does the same for the
    // mark.
    EXPECT_EQ(ids.count("lists-unpublished") == 1, !listed);
    EXPECT_EQ(ids.count("unmarked") == 1, !marked);
    // Has to come before the repeat below, which may issue another list with another number.
    auto described = lists.Describe(*authority, "", base::Time::Now());
    ASSERT_TRUE(described.ok()) << described.error().Text();
    EXPECT_EQ(r->at("crl").at("number").as_int64(), described->front().Number);
    if (!listed || !marked) {
      // One repeat finishes it, and says what it finishes.
      ++repeated;
      auto again = f.call("cert.revoke", args);
      ASSERT_TRUE(again.ok()) << again.error().Text();
      std::set<std::string> finished;
      for (const auto& w : again->at("warnings").as_array()) finished.insert(str(w.at("id")));
      EXPECT_EQ(finished.count("list-unfinished") == 1, !listed);
      EXPECT_EQ(finished.count("mark-unfinished") == 1, !marked);
      // recorded comes from the record loaded before the repeat, so this shows that the repeat
      // keeps the first time.
      EXPECT_EQ(str(again->at("revoked_at")), Stamp(recorded->RevokedAt));
      EXPECT_TRUE(lists.Names(issuer, serial));
      EXPECT_FALSE(f.cd.store.Get("app")->Meta.Revoked.IsZero());
    }
    // By now nothing is unfinished, whether the first call did it all or the repeat did, so a
    // further call must be refused.
    auto third = f.call("cert.revoke", args);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(idOf(third.error()), "already-revoked") << third.error().Text();
  });
  // The run with n 0 adds to neither counter, so points is the number of failing flushes: 3 errors
  // and 4 replies with warnings would make 7.
  EXPECT_EQ(points, before + after);
  EXPECT_GT(after, 2) << "the record, the lists and the mark are each flushed after the revocation";
  // Guards the sweep itself: were no point to need a repeat, the checks in that branch would pass
  // without having run.
  EXPECT_GT(repeated, 0) << "no point left the list to a repeat";
}

}  // namespace
}  // namespace tools::certs
