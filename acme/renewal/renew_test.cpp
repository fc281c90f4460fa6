/*
 * Checks the decisions of ACME renewal without asking a provider: when an entry is due, how near
 * its end a failure falls back, and what the dry run, its sentence and the notices say. The due,
 * threshold and info tests work on an entry built in memory whose lifetime is an exact number of
 * days, and reckon their times back from the certificate's end. The DryRun tests write entries,
 * and where needed a revocation record, under a temporary directory and let planACMERenew read
 * them back in name order. Reasons and messages are compared as literal text, so a change of
 * wording in the code has to be made here too.
 */
#include "acme/renewal/renew.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "acme/renewal/testing/entries.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/encode.h"
#include "internal/schema/schema.h"
#include "pki/checks.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace acmerenewal {
namespace {

using std::chrono::hours;
constexpr hours kDay{24};

// An entry in memory only, its certificate living exactly `days` days from
// an hour before now.
certstore::Entry entry(int days) {
  // The certificate starts an hour before now, so the lifetime asked for is an hour short of the
  // whole: for 90 days, 2159 hours ahead plus the one behind make 2160.
  testsupport::Cert c = testsupport::Issue(testsupport::CertSpec{
      .subject = {{"CN", "due test"}},
      .lifetime = std::chrono::duration_cast<std::chrono::seconds>(kDay * days - hours(1))});
  certstore::Entry e;
  e.Name = "web";
  e.Leaf = pki::Cert::Adopt(std::move(c.cert));
  e.KeyPresent = true;
  e.Meta.Source = "acme";
  e.Meta.ACME = certstore::ACME{.Account = "pebble", .Challenge = "http-01", .Names = {"www.example"}};
  // The tests count on this exact span: 90 days give a threshold of exactly 30, and a stray hour
  // would move the boundary cases of the table.
  EXPECT_EQ(pki::NotAfter(e.Leaf).Sub(pki::NotBefore(e.Leaf)), kDay * days);
  return e;
}

// One row of the table: an entry, the moment it is looked at, and the answer expected from
// acmeDue.
struct DueCase {
  std::string name;
  int days;    // the certificate's lifetime
  hours left;  // from now to its end
  bool asked = false;
  // Alters the fresh entry before the record is made and the question asked; null leaves it as
  // entry() built it.
  std::function<void(certstore::Entry&)> change = nullptr;
  bool due = false;
  std::string reason = "";  // "" checks the "renewed after" form
  // How the revocation record holds the certificate revoked; none: the
  // record holds nothing of it.
  std::optional<testing::RevokedBy> recorded = std::nullopt;
};

class Due : public ::testing::TestWithParam<DueCase> {};

TEST_P(Due, Rule) {
  const DueCase& c = GetParam();
  certstore::Entry e = entry(c.days);
  // Comes before the record is filled, so that revocationOf sees the entry as the case wants it.
  if (c.change) c.change(e);
  // Stays without entries unless the case asks for one. Revocations::By then gives null, and the
  // entry's own mark alone decides whether it is revoked.
  revocation::State record;
  if (c.recorded) record.Entries.push_back(testing::revocationOf(e, *c.recorded));
  base::Time end = pki::NotAfter(e.Leaf);
  // The moment asked about is the certificate's end less c.left, so a case does not depend on when
  // the test runs: with 31 days left of 90, it is one day before the 30-day threshold.
  auto [due, reason] = acmeDue(end.Add(-c.left), c.asked, e, Revocations{record});
  EXPECT_EQ(due, c.due);
  // The expected time is worked out with renewThreshold itself, so this checks the wording and the
  // use of the threshold; that it is a third of the life is checked by the Thresholds test.
  std::string want =
      c.reason.empty() ? "renewed after " + base::ReplyTimeSeconds(end.Add(-renewThreshold(e.Leaf))) : c.reason;
  EXPECT_EQ(reason, want);
}

// The boundary counts as due: of 90 days, 31 left is kept and exactly 30 left is renewed. The
// other cases fix which rule wins: revoked beats both asked and ended, and a missing key beats
// asked. The fallback cases use 365 days with 300 left, far outside the third of about 121 days,
// so only FallbackSince can make such an entry due by itself.
INSTANTIATE_TEST_SUITE_P(
    Table, Due,
    ::testing::Values(
        DueCase{"ninety_days_31_left", 90, kDay * 31},
        DueCase{"ninety_days_30_left", 90, kDay * 30, false, nullptr, true,
                "a third of its life or less is left"},
        DueCase{"ended", 90, hours(0), false, nullptr, true, "it has ended"},
        DueCase{"asked", 90, kDay * 60, true, nullptr, true, "asked for"},
        DueCase{"revoked_even_when_asked", 90, kDay * 60, true,
                [](certstore::Entry& e) { e.Meta.Revoked = base::Time::FromUnix(1700000000); }, false,
                "revoked"},
        // The record, not the mark, says what is revoked: a crash or a
        // failed flush can leave the mark unmade.
        DueCase{"its_serial_recorded_on_fallback_even_when_asked", 365, kDay * 300, true,
                [](certstore::Entry& e) { e.Meta.ACME->FallbackSince = base::Time::FromUnix(1700000000); },
                false, "revoked", testing::RevokedBy::kSerial},
        DueCase{"its_key_recorded_even_when_ended", 90, hours(0), true, nullptr, false, "revoked",
                testing::RevokedBy::kKey},
        DueCase{"key_gone_even_when_asked", 90, kDay * 60, true,
                [](certstore::Entry& e) { e.KeyPresent = false; }, false, "its key is not on this machine"},
        DueCase{"on_fallback", 365, kDay * 300, false,
                [](certstore::Entry& e) { e.Meta.ACME->FallbackSince = base::Time::FromUnix(1700000000); },
                true,
                "holding the installation authority's certificate since 2023-11-14T22:13:20Z; asking the "
                "provider again"}),
    [](const auto& info) { return info.param.name; });

// For 90 days the third is 30 and the window is cut to 7. For 6 days the third is 2, under the
// cap, so both are 2: an entry that short is already inside its fallback window when it first
// comes due by time, and its first failure goes to the fallback.
TEST(Thresholds, LifetimesGiveThresholdAndWindow) {
  certstore::Entry ninety = entry(90), six = entry(6);
  EXPECT_EQ(renewThreshold(ninety.Leaf), kDay * 30);
  EXPECT_EQ(fallbackWindow(ninety.Leaf), kDay * 7);
  EXPECT_EQ(renewThreshold(six.Leaf), kDay * 2);
  EXPECT_EQ(fallbackWindow(six.Leaf), kDay * 2);
}

TEST(Info, StateOfAnEntry) {
  certstore::Entry e = entry(90);
  // Emptied to show that a list with nothing in it is written as [] and not left out.
  e.Meta.ACME->Names = {};
  e.Meta.ACME->LastError = "the CA said no";
  e.Meta.ACME->FallbackSince = base::Time::FromUnix(1700000000);
  auto info = acmeInfo(e);
  ASSERT_TRUE(info.has_value());
  auto encoded = jsonio::Encode(*info);
  ASSERT_TRUE(encoded.ok());
  const std::string& json = *encoded;
  // Every member present, in this order, whatever the stored block leaves
  // out, and times as the tool layer writes them ("" for unset).
  EXPECT_EQ(json, R"({"account":"pebble","provider":"","directory":"","challenge":"http-01",)"
                  R"("dns_provider":"","names":[],"renew_after":")" +
                      base::ReplyTimeSeconds(pki::NotAfter(e.Leaf).Add(-kDay * 30)) +
                      R"(","last_attempt":"","last_error":"the CA said no","fallback":true,)"
                      R"("fallback_since":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(info->RenewAfter, pki::NotAfter(e.Leaf).Add(-kDay * 30));

  // The source still says "acme" here, so it is the missing block alone that gives no state.
  e.Meta.ACME.reset();
  EXPECT_FALSE(acmeInfo(e).has_value());
}

// The schema text has its keys in alphabetical order, while the encoded reply above keeps the
// order of json_fields; a member added there needs its place in both texts, and in "required"
// here.
TEST(Info, DescribedAsPlainTextWhateverTheStoredForm) {
  // The reply schema a tool's description shows: times are plain text, as
  // the reply writes them, not the stored block's date-times.
  EXPECT_EQ(*schema::JSON<ACMEInfo>(),
            R"({"type":"object","properties":{"account":{"type":"string"},"challenge":{"type":"string"},)"
            R"("directory":{"type":"string"},"dns_provider":{"type":"string"},"fallback":{"type":"boolean"},)"
            R"("fallback_since":{"type":"string"},"last_attempt":{"type":"string"},)"
            R"("last_error":{"type":"string"},"names":{"type":"array","items":{"type":"string"}},)"
            R"("provider":{"type":"string"},"renew_after":{"type":"string"}},"required":["account",)"
            R"("challenge","directory","dns_provider","fallback","fallback_since","last_attempt",)"
            R"("last_error","names","provider","renew_after"],"additionalProperties":false})");
}

TEST(DryRun, RowsAndAccountWarning) {
  testsupport::TempDir tmp;
  certstore::Store store{tmp.Sub("certificates")};
  // No account is registered in this directory, so looking up the one a due entry names fails.
  acmecert::Accounts accounts{tmp.Sub("acme/accounts")};
  // Of the four entries, two are ACME ones: c-import has another source, and d-noblock lacks the
  // acme block. Neither may get a row, not even a kept one.
  testing::addEntry(store, {.name = "a-due", .names = {"a.example"}, .lifetime = kDay * 3});
  testing::addEntry(store, {.name = "b-kept", .names = {"b.example"}});
  testing::addEntry(store,
                    {.name = "c-import", .names = {"c.example"}, .source = "import", .lifetime = kDay * 3});
  testing::addEntry(store,
                    {.name = "d-noblock", .names = {"d.example"}, .acmeBlock = false, .lifetime = kDay * 3});

  Plan p;
  // Three days on, the three-day certificate has ended; the 90-day one is
  // far from due.
  auto rows = planACMERenew(p, store, accounts, "", "", false, base::Time::Now().Add(kDay * 3));
  // Asserted, not just expected, as the lines below index the rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Entry, "a-due");
  EXPECT_EQ(rows[0].Action, "would-renew");
  EXPECT_EQ(rows[0].Reason, "it has ended");
  // A missing account does not change the action: the row still says would-renew, with the error
  // beside it and a warning in the plan, and nothing is blocked.
  EXPECT_EQ(rows[0].Error, "no ACME account by that name is registered on this machine: pebble");
  EXPECT_FALSE(rows[0].SHA256.empty());
  EXPECT_EQ(rows[1].Entry, "b-kept");
  EXPECT_EQ(rows[1].Action, "kept");
  // This entry was added with the same default account, yet a kept row carries no account error.
  EXPECT_TRUE(rows[1].Error.empty());
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_EQ(p.warnings[0].ID, "acme-account");
  EXPECT_EQ(p.warnings[0].Message,
            "a-due: no ACME account by that name is registered on this machine: pebble; a failed renewal "
            "falls back to the installation authority's certificate near its end");
  EXPECT_TRUE(p.blockers.empty());

  // Naming one entry gives its row alone, and force makes it due though nearly all of its 90 days
  // are left.
  Plan one;
  rows = planACMERenew(one, store, accounts, "", "b-kept", true, base::Time::Now());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, "would-renew");
  EXPECT_TRUE(isACMEEntry(store, "a-due"));
  EXPECT_FALSE(isACMEEntry(store, "c-import"));
  // A name the store does not hold gives false, the same answer as for an entry that is not ACME.
  EXPECT_FALSE(isACMEEntry(store, "missing"));

  Plan broken;
  certstore::Store file{tmp.Sub("file")};
  // A plain file now stands where the store's directory should be, so listing the entries fails.
  // That must block the plan, as an empty result alone would look like a store with nothing to
  // renew.
  ASSERT_FALSE(fsutil::WriteFileAtomic(file.Dir, "x", 0644));
  EXPECT_TRUE(planACMERenew(broken, file, accounts, "", "", false, base::Time::Now()).empty());
  ASSERT_EQ(broken.blockers.size(), 1u);
  EXPECT_EQ(broken.blockers[0].ID, "unreadable");
  EXPECT_TRUE(broken.blockers[0].Message.starts_with("the store: ")) << broken.blockers[0].Message;
}

// The record, not the mark, says what is revoked: a dry run plans an entry
// whose certificate's serial or key it holds "kept" (revoked), asked or
// not, though the entry is on the fallback and due at every run. A record
// that cannot be read blocks the plan: no entry could be known not to be
// revoked.
TEST(DryRun, TheRecordSaysWhatIsRevoked) {
  testsupport::TempDir tmp;
  certstore::Store store{tmp.Sub("certificates")};
  acmecert::Accounts accounts{tmp.Sub("acme/accounts")};
  const std::string record = tmp.Sub("revocation");
  const base::Time since = base::Time::Now();
  // The three entries differ only in how the record knows them: a by its serial, b by its key, c
  // not at all. Being on the fallback makes each due without force, so only the record can keep a
  // and b back.
  const auto bySerial =
      testing::addEntry(store, {.name = "a", .names = {"a.example"}, .fallbackSince = since});
  const auto byKey = testing::addEntry(store, {.name = "b", .names = {"b.example"}, .fallbackSince = since});
  testing::addEntry(store, {.name = "c", .names = {"c.example"}, .fallbackSince = since});
  testing::recordRevoked(record, bySerial, testing::RevokedBy::kSerial);
  testing::recordRevoked(record, byKey, testing::RevokedBy::kKey);
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    Plan p;
    auto rows = planACMERenew(p, store, accounts, record, "", force, base::Time::Now());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Action + " (" + rows[0].Reason + ")", "kept (revoked)");
    EXPECT_EQ(rows[1].Action + " (" + rows[1].Reason + ")", "kept (revoked)");
    EXPECT_EQ(rows[2].Action, "would-renew");
    EXPECT_TRUE(p.blockers.empty());
    // Rows come in name order and c is planned too, so a wrongly planned a would read "again for
    // a, c"; hence the comma in the text searched for.
    EXPECT_EQ(acmeWould(rows).find("for a,"), std::string::npos) << acmeWould(rows);
  }

  // Cuts the record down to an unfinished JSON object, which cannot be parsed.
  ASSERT_FALSE(fsutil::WriteFileAtomic(fsutil::Join(record, "state.json"), "{", 0600));
  Plan p;
  // Forced on purpose: asking does not get past an unreadable record, and there are no rows at
  // all, not even for c.
  EXPECT_TRUE(planACMERenew(p, store, accounts, record, "", true, base::Time::Now()).empty());
  ASSERT_EQ(p.blockers.size(), 1u);
  EXPECT_EQ(p.blockers[0].ID, "revocation-unreadable");
  EXPECT_TRUE(
      p.blockers[0].Message.starts_with("the revocation record: " + fsutil::Join(record, "state.json")))
      << p.blockers[0].Message;
}

TEST(DryRun, WouldSentence) {
  // The count in the "none is due" sentence is of all rows given; once one would be renewed, the
  // sentence names just those and leaves the kept a and b out.
  std::vector<ACMERenewal> rows{{.Entry = "a", .Action = "kept"}, {.Entry = "b", .Action = "kept"}};
  EXPECT_EQ(acmeWould(rows), "none of the 2 ACME certificates is due");
  rows.push_back({.Entry = "c", .Action = "would-renew"});
  rows.push_back({.Entry = "d", .Action = "would-renew"});
  EXPECT_EQ(
      acmeWould(rows),
      "ask the provider again for c, d with the same key, and reload what uses each; one that fails near its "
      "end gets the installation authority's certificate for the same names instead");
}

TEST(Notices, FromRows) {
  ACMERenewal row{.Entry = "web", .Action = "failed", .Error = "boom"};
  auto n = acmeNotice(row);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ID, "acme-renewal-failed");
  EXPECT_EQ(n->Message, "web: ACME renewal failed: boom");
  row.Action = "fallback";
  n = acmeNotice(row);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ID, "acme-fallback");
  EXPECT_EQ(
      n->Message,
      "web: ACME renewal failed (boom); it now holds the installation authority's certificate for the same "
      "names, which devices that trust this installation accept and public clients do not; ACME is asked "
      "again daily");
  // The row still carries "boom", so it is the action, not a leftover error, that decides whether
  // there is a notice.
  row.Action = "renewed";
  EXPECT_FALSE(acmeNotice(row));

  // The limit counts the text without its dots, so a cut note may be 303 bytes long, and exactly
  // 300 bytes pass unchanged. In the last check the two-byte character fills bytes 300 and 301, so
  // the cut moves back to 299.
  std::string long400(400, 'x');
  EXPECT_EQ(boundedNote(long400), std::string(300, 'x') + "...");
  EXPECT_EQ(boundedNote(std::string(300, 'y')), std::string(300, 'y'));
  // A character across the 300th byte is left out whole.
  EXPECT_EQ(boundedNote(std::string(299, 'z') + "\xc3\xa9" + "tail"), std::string(299, 'z') + "...");
}

}  // namespace
}  // namespace acmerenewal
