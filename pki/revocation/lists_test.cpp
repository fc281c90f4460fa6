/*
 * Drives the revocation record and its lists end to end in a temporary directory, with a real
 * authority and real files. Most tests revoke or publish, then compare the record with the served
 * files, read back through OpenSSL or the openssl command. The fixture shares the authority, the
 * certificate a rollover retired and one fixed time, so moments are reached by adding to that time
 * and never by waiting. Two parameterized suites build on the fixture, while BadRecords calls
 * build alone.
 */
#include "pki/revocation/lists.h"

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/flushfault.h"
#include "internal/jsonio/encode.h"
#include "internal/ossl/ossl.h"
#include "internal/proc/run.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "pki/rollover.h"
#include "pki/summary.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace revocation {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

constexpr auto kDay = hours(24);

// A served list read with OpenSSL: its number and its entries in order.
struct Read {
  // Stays -1 when the bytes are no list or carry no number; issued numbers count from 1.
  int64_t number = -1;
  std::vector<std::string> serials;
  std::vector<int> reasons;  // -1: no reason extension
};

// Only parses: the signature is not checked, and bytes that are no list give the default Read, so
// the caller's comparisons fail.
Read readList(const std::string& der) {
  Read r;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509CRLPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (!crl) return r;
  ossl::ASN1IntegerPtr n(
      static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, nullptr, nullptr)));
  if (n) ASN1_INTEGER_get_int64(&r.number, n.get());
  // Read through the stack as it was parsed: a lookup by serial would sort it.
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  // A list without entries has a null stack, whose count is -1, so the loop does not run.
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const X509_REVOKED* rev = sk_X509_REVOKED_value(revoked, i);
    ossl::BNPtr bn(ASN1_INTEGER_to_BN(X509_REVOKED_get0_serialNumber(rev), nullptr));
    // BN_bn2hex writes whole bytes, so a serial recorded as 3 comes back as 03.
    ossl::CharsPtr hex(BN_bn2hex(bn.get()));
    r.serials.emplace_back(hex.get());
    ossl::ASN1EnumeratedPtr reason(
        static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(rev, NID_crl_reason, nullptr, nullptr)));
    r.reasons.push_back(reason ? static_cast<int>(ASN1_ENUMERATED_get(reason.get())) : -1);
  }
  return r;
}

class ListsTest : public ::testing::Test {
 protected:
  // Nothing is published here, so each test starts with no record and no served list.
  void SetUp() override {
    lists = Lists{tmp.Sub("pki/revocation"), tmp.Sub("public")};
    auto a = pki::Create(tmp.Sub("pki/authority"), "host.example", {}, {}, made);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    authority = *a;
  }

  // Rolls the intermediate over: the old one signs on in its overlap.
  void rollover() {
    base::Made rolledOver;
    auto b = pki::Rollover(authority, {}, now, rolledOver);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    // Taken before authority is replaced. After that id() gives the new intermediate, so tests
    // that need the old id save it before calling rollover.
    retired = authority.Intermediate;
    authority = *b;
  }

  pki::Cert issue(const std::string& name) {
    auto key = pki::NewServiceKey();
    auto c = authority.Issue(
        {.CommonName = name, .Names = {name}, .Purpose = pki::kPurposeServer, .PublicKey = *key});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return *c;
  }

  std::string id() const { return pki::IssuerID(authority.Intermediate); }

  // An empty issuer means the intermediate current at the time of the call. Lists that could not
  // be issued are only a warning in made, so an ok answer says just that the record took the
  // serial.
  base::Error revoke(const std::string& serial, const std::string& reason, const std::string& issuer = {}) {
    return lists
        .Revoke(authority, {.Serial = serial, .Issuer = issuer.empty() ? id() : issuer, .Reason = reason}, now,
                made)
        .error();
  }

  std::string served(const std::string& issuerID) const {
    return tmp.Read("public/crl/" + issuerID + ".crl");
  }

  // Runs a program in the temporary directory; its exit code goes to *code.
  std::string run(std::vector<std::string> argv, int* code) const {
    auto out = proc::Run({.argv = std::move(argv), .dir = tmp.path()});
    // A program that cannot be started fails the test and leaves *code as it was, which is why
    // callers begin with -1.
    if (!out.ok()) {
      ADD_FAILURE() << out.error().Text();
      return {};
    }
    *code = out->exit_code;
    return out->output;
  }

  testsupport::TempDir tmp;
  Lists lists;
  base::Made made;
  pki::Authority authority;
  pki::Cert retired;
  // Keeps its fraction of a second, which a list drops, so times read from a list are compared
  // with FromUnix(now.sec).
  base::Time now = base::Time::Now();
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the set-id and sticky bits as well, so a stray one fails the comparison.
  return st.st_mode & 07777;
}

TEST_F(ListsTest, LoadOfNoRecordOrAnEmptyOne) {
  for (const char* text : {"", "{}", "{\"entries\": null, \"lists\": null}"}) {
    // The empty text writes nothing, so the first round reads a missing file.
    if (*text != '\0') tmp.Write("pki/revocation/state.json", text, 0600);
    auto s = lists.Load();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->Number, 0);
    EXPECT_TRUE(s->Entries.empty());
    EXPECT_TRUE(s->Lists.empty());
    // Null entries and lists are written back as an empty array and object, the same as for a
    // missing record.
    EXPECT_EQ(*jsonio::Encode(*s), "{\"number\":0,\"entries\":[],\"lists\":{}}");
  }
  tmp.Write("pki/revocation/state.json", "{\"number\": \"x\"}", 0600);
  EXPECT_TRUE(lists.Load().error().Text().starts_with(tmp.Sub("pki/revocation/state.json") + ": "))
      << lists.Load().error().Text();
}

// The acceptance path against the openssl command: the list verifies under
// the intermediate, and a chain check with it rejects the revoked leaf and
// accepts another.
TEST_F(ListsTest, RevokedLeafIsRejectedByOpenSSL) {
  // The second leaf is the control: a broken chain or an unreadable list would refuse both, while
  // a revocation refuses only the first.
  pki::Cert leaf = issue("gone.example");
  pki::Cert kept = issue("kept.example");
  base::Made m;
  auto revoked = lists.Revoke(
      authority,
      {.Serial = pki::Describe(leaf, now).Serial, .Issuer = id(), .Reason = "keyCompromise", .Name = "gone"},
      now, m);
  ASSERT_TRUE(revoked.ok()) << revoked.error().Text();
  const State& after = *revoked;
  EXPECT_TRUE(m.Warnings.empty());
  // The order matters: the record is written before the list is issued.
  EXPECT_EQ(m.Changes, (std::vector<std::string>{"recorded serial " + pki::Describe(leaf, now).Serial +
                                                        " as revoked",
                                                    "issued the revocation list of " + id()}));
  ASSERT_EQ(after.Entries.size(), 1u);
  EXPECT_EQ(after.Entries[0].RevokedAt, now);
  EXPECT_EQ(after.Lists.at(id()).Count, 1);
  // The counter starts at 0, so the first list carries 1.
  EXPECT_EQ(after.Number, 1);
  // The record is open to its owner alone, while the served files must be readable by a web server
  // running as another user.
  EXPECT_EQ(modeOf(tmp.Sub("pki/revocation")), 0700u);
  EXPECT_EQ(modeOf(tmp.Sub("pki/revocation/state.json")), 0600u);
  EXPECT_EQ(modeOf(tmp.Sub("public")), 0755u);
  EXPECT_EQ(modeOf(tmp.Sub("public/crl")), 0755u);
  EXPECT_EQ(modeOf(tmp.Sub("public/crl.der")), 0644u);

  tmp.Write("leaf.pem", pki::CertPEM({leaf}));
  tmp.Write("kept.pem", pki::CertPEM({kept}));
  const std::string inter = authority.Dir + "/intermediate.crt";
  const std::string root = authority.Dir + "/root.crt";
  int code = -1;
  std::string out = run({testsupport::Program("openssl"), "crl", "-inform", "DER", "-in", "public/crl.der",
                         "-CAfile", inter, "-noout"},
                        &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  // cmp prints nothing for equal files, so crl.der is byte for byte the current intermediate's
  // list.
  EXPECT_EQ(run({testsupport::Program("cmp"), "public/crl.der", "public/crl/" + id() + ".crl"}, &code), "");
  EXPECT_EQ(code, 0);

  run({testsupport::Program("openssl"), "crl", "-inform", "DER", "-in", "public/crl.der", "-out", "crl.pem"},
      &code);
  ASSERT_EQ(code, 0);
  // The -crl_check option asks for the list of the leaf's issuer only, so the root needs none
  // here.
  out = run({testsupport::Program("openssl"), "verify", "-crl_check", "-CRLfile", "crl.pem", "-CAfile", root,
             "-untrusted", inter, "leaf.pem"},
            &code);
  EXPECT_NE(code, 0);
  EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
  out = run({testsupport::Program("openssl"), "verify", "-crl_check", "-CRLfile", "crl.pem", "-CAfile", root,
             "-untrusted", inter, "kept.pem"},
            &code);
  EXPECT_EQ(code, 0) << out;
}

TEST_F(ListsTest, ListTextKeepsRevocationOrderAndReasons) {
  // Neither ascending nor descending, so a sorted list would show.
  ASSERT_TRUE(revoke("FF01", "keyCompromise").ok());
  ASSERT_TRUE(revoke("0A", "unspecified").ok());
  ASSERT_TRUE(revoke("7B", "superseded").ok());
  ASSERT_TRUE(revoke("3", "privilegeWithdrawn").ok());

  Read r = readList(served(id()));
  // Each of the four revocations issued the list once more, so it carries number 4.
  EXPECT_EQ(r.number, 4);
  EXPECT_EQ(r.serials, (std::vector<std::string>{"FF01", "0A", "7B", "03"}));
  // The second entry is unspecified, which is written as no extension at all and so reads as -1,
  // not 0.
  EXPECT_EQ(r.reasons, (std::vector<int>{1, -1, 4, 9}));

  int code = -1;
  const std::string text = run(
      {testsupport::Program("openssl"), "crl", "-inform", "DER", "-in", "public/crl.der", "-text", "-noout"},
      &code);
  ASSERT_EQ(code, 0) << text;
  EXPECT_NE(text.find("Version 2"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 CRL Number: \n                4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos) << text;
  const size_t first = text.find("Serial Number: FF01");
  const size_t second = text.find("Serial Number: 0A");
  const size_t third = text.find("Serial Number: 7B");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // The text between two serials belongs to one entry, which ties the reason to it. The last slice
  // also takes in the fourth entry, but that one's reason is another, so Superseded can only be
  // the third's.
  EXPECT_NE(text.substr(first, second - first).find("Key Compromise"), std::string::npos) << text;
  EXPECT_EQ(text.substr(second, third - second).find("CRL Reason Code"), std::string::npos) << text;
  EXPECT_NE(text.substr(third).find("Superseded"), std::string::npos) << text;
}

// Saved before any list is issued: when issuing fails, the revocation
// stands, the call answers the record with the warning that the lists were
// not issued, and they count as stale until a later run issues them.
TEST_F(ListsTest, RevocationSurvivesAFailedPublish) {
  // With a file in the way the served directory cannot be made, so publishing fails after the
  // record is saved.
  tmp.Write("public", "a file where the public directory goes");
  auto after = lists.Revoke(authority, {.Serial = "AB", .Issuer = id(), .Reason = "superseded"}, now, made);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  ASSERT_EQ(after->Entries.size(), 1u);
  ASSERT_EQ(made.Warnings.size(), 1u);
  EXPECT_EQ(made.Warnings[0].ID, base::kListsUnpublished);
  EXPECT_TRUE(made.Warnings[0].Text().starts_with(
      "serial AB is recorded as revoked, but the revocation lists could not be issued again: "))
      << made.Warnings[0].Text();
  // Loaded again from disk, since the returned state alone would not show that the entry was
  // saved.
  EXPECT_EQ(lists.Load()->Entries.size(), 1u);
  EXPECT_FALSE(lists.Names(authority.Signers(now)[0], "AB"));
  fs::remove(tmp.Sub("public"));
  // Nothing but the obstacle was removed, so staleness alone must bring the unforced Publish to
  // issue the list.
  EXPECT_EQ(*lists.Stale(authority, now), std::vector<std::string>{id()});
  ASSERT_TRUE(lists.Publish(authority, now, false, nullptr, made).ok());
  EXPECT_EQ(readList(tmp.Read("public/crl.der")).serials, std::vector<std::string>{"AB"});
  EXPECT_TRUE(lists.Names(authority.Signers(now)[0], "AB"));
  // A serial never revoked, to show that Names does not answer true for everything.
  EXPECT_FALSE(lists.Names(authority.Signers(now)[0], "AC"));
}

// The record is the commit point of a revocation: whichever flush of the
// record or the lists fails, the call answers the record holding the
// serial, with the warning of what failed, and the served list names it
// at once, or after the one publication the warning asks for. A failure
// to set the list numbers aside stops the lists, so no number is served
// twice.
TEST_F(ListsTest, EveryFailedFlushOfARevocationIsAWarningAndTheListFollows) {
  const pki::Signer current = authority.Signers(now)[0];
  // Round n makes the nth directory flush fail. The loop ends with the first round that has fewer
  // than n flushes, which must give no warning, so a flush added to the code later is covered
  // without a change here.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("flush " + std::to_string(n) + " failing");
    // A new serial each round (A1, A2 and so on), since one already recorded would be refused.
    const std::string serial = fmt::format("{:X}", 0xA0 + n);
    base::Made m;
    fsutil::testing::FailDirFlush(n);
    auto after = lists.Revoke(authority, {.Serial = serial, .Issuer = id(), .Reason = "superseded"}, now, m);
    // Passing 0 ends the fault, and the count it gives back tells whether the nth flush was
    // reached.
    const bool fired = fsutil::testing::FailDirFlush(0) >= n;
    ASSERT_TRUE(after.ok()) << after.error().Text();
    ASSERT_NE(after->Find(serial, id()), nullptr);
    ASSERT_NE(lists.Load()->Find(serial, id()), nullptr);
    EXPECT_EQ(m.Warnings.size(), fired ? 1u : 0u);
    if (!m.Warned(base::kListsUnpublished)) {
      EXPECT_TRUE(lists.Names(current, serial));
    } else {
      // Lists are held back only when their numbers could not be set aside; a flush that fails
      // once a list is in place leaves that list served.
      EXPECT_FALSE(lists.Names(current, serial));
      EXPECT_NE(m.Warnings[0].Text().find("setting the numbers of the next lists aside"), std::string::npos)
          << m.Warnings[0].Text();
      ASSERT_TRUE(lists.Publish(authority, now, false, nullptr, made).ok());
      EXPECT_TRUE(lists.Names(current, serial));
    }
    if (!fired) break;
  }
}

TEST_F(ListsTest, DuplicateIsRefusedPerIssuer) {
  ASSERT_TRUE(revoke("1A", "superseded").ok());
  // The other reason does not help: a serial and its issuer together make the duplicate.
  base::Error again = revoke("1A", "keyCompromise");
  EXPECT_EQ(again.Text(), "serial 1A is revoked already");
  // This issuer is no signer of the authority, yet the entry is recorded. The count of two below
  // shows that the refused attempt left nothing behind.
  EXPECT_TRUE(revoke("1A", "superseded", "00112233aabbccdd").ok());
  EXPECT_EQ(lists.Load()->Entries.size(), 2u);
}

TEST_F(ListsTest, ForcedPublishWithARetiredIntermediate) {
  ASSERT_TRUE(revoke("11", "keyCompromise").ok());
  // Saved before the rollover, so 11 belongs to the old intermediate and 22, revoked after it, to
  // the new one.
  const std::string oldID = id();
  rollover();
  ASSERT_TRUE(revoke("22", "superseded").ok());
  const int64_t before = lists.Load()->Number;

  std::vector<std::string> written;
  // Forced, so both lists are written although neither is stale. The current signer comes first
  // and takes before + 1, the retired one before + 2.
  ASSERT_TRUE(lists.Publish(authority, now, true, &written, made).ok());
  EXPECT_EQ(written, (std::vector<std::string>{id(), oldID}));
  auto s = lists.Load();
  EXPECT_EQ(s->Number, before + 2);
  EXPECT_EQ(served(id()), tmp.Read("public/crl.der"));
  EXPECT_EQ(readList(served(id())).serials, std::vector<std::string>{"22"});
  EXPECT_EQ(readList(served(oldID)).serials, std::vector<std::string>{"11"});
  EXPECT_EQ(s->Lists.at(id()).Number, before + 1);
  EXPECT_EQ(s->Lists.at(oldID).Number, before + 2);
  EXPECT_EQ(s->Lists.at(oldID).NextUpdate, now.Add(7 * kDay));
}

struct StaleCase {
  std::string name;
  // Added to now when asking Stale; the lists themselves are published at now.
  std::chrono::minutes later;                        // after publishing
  // May be null, for the cases where only time passes.
  std::function<void(const Lists&, State&)> change;  // to the record or the files
  bool current, retired;                             // stale afterwards
};

class Staleness : public ListsTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(Staleness, Rules) {
  const auto& c = GetParam();
  const std::string oldID = id();
  rollover();
  // Makes both lists fresh, so that whatever is stale later comes from the case alone.
  ASSERT_TRUE(lists.Publish(authority, now, false, nullptr, made).ok());
  auto s = lists.Load();
  ASSERT_TRUE(s.ok());
  if (c.change) {
    c.change(lists, *s);
    // The change to the state is in memory until this save, and Stale reads the record from disk.
    ASSERT_TRUE(lists.save(*s, made).ok());
  }
  // Built in signer order, current before retired, as Stale answers.
  std::vector<std::string> want;
  if (c.current) want.push_back(id());
  if (c.retired) want.push_back(oldID);
  auto got = lists.Stale(authority, now.Add(c.later));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Revocation, Staleness,
    ::testing::Values(StaleCase{"fresh", minutes(0), nullptr, false, false},
                      StaleCase{"84_hours_left", 7 * kDay - hours(84), nullptr, false, false},
                      StaleCase{"83h59m_left", 7 * kDay - hours(84) + minutes(1), nullptr, true, true},
                      StaleCase{"crl_der_missing", minutes(0),
                                [](const Lists& l, State&) { fs::remove(l.currentPath()); }, true, false},
                      StaleCase{"entry_not_yet_listed", minutes(0),
                                [](const Lists&, State& s) {
                                  // Both issuers are in s.Lists after the publication, so each
                                  // gets one entry its list does not name.
                                  for (const auto& [issuer, _] : s.Lists)
                                    s.Entries.push_back({.Serial = "5", .Issuer = issuer});
                                },
                                true, true},
                      StaleCase{"no_issued_list", minutes(0), [](const Lists&, State& s) { s.Lists.clear(); },
                                true, true}),
    [](const auto& info) { return info.param.name; });

// Which list is the retired one is known only once the authority exists.
TEST_F(ListsTest, MissingRetiredFileMakesOnlyItStale) {
  const std::string oldID = id();
  rollover();
  ASSERT_TRUE(lists.Publish(authority, now, false, nullptr, made).ok());
  fs::remove(lists.listPath(oldID));
  // The retired signer has no copy in crl.der, so only its own file counts and the current list
  // stays fresh.
  EXPECT_EQ(*lists.Stale(authority, now), std::vector<std::string>{oldID});
}

TEST_F(ListsTest, RetiredIntermediateLeavesAfterItsOverlap) {
  const std::string oldID = id();
  ASSERT_TRUE(revoke("11", "keyCompromise").ok());
  rollover();
  ASSERT_TRUE(lists.Publish(authority, now, true, nullptr, made).ok());
  const int64_t before = lists.Load()->Number;
  ASSERT_TRUE(fs::exists(lists.listPath(oldID)));

  // One hour past the overlap the old intermediate is no longer a signer, and the current list is
  // due again.
  const base::Time after = authority.Retired[0].Until.Add(hours(1));
  std::vector<std::string> written;
  ASSERT_TRUE(lists.Publish(authority, after, false, &written, made).ok());
  EXPECT_EQ(written, std::vector<std::string>{id()});
  auto s = lists.Load();
  EXPECT_FALSE(fs::exists(lists.listPath(oldID)));
  EXPECT_EQ(s->Lists.count(oldID), 0u);
  // Only the list and its note in the record go; the revocation stays under the issuer that has
  // left.
  EXPECT_EQ(s->Entries.size(), 1u);
  EXPECT_EQ(s->Entries[0].Issuer, oldID);
  // Just one number was used, so none was set aside for the intermediate that left.
  EXPECT_EQ(s->Number, before + 1);
}

// A run that fails part-way leaves a gap in the numbers, never a repeat:
// the current list is served with its number before the retired one fails,
// and the next run must not give that number to the retired list.
TEST_F(ListsTest, NumberIsNeverGivenTwice) {
  const std::string oldID = id();
  rollover();
  ASSERT_TRUE(lists.Publish(authority, now, true, nullptr, made).ok());
  // These are the first two lists, numbered 1 and 2, so highest is 2. The failing run below sets 3
  // and 4 aside and serves only 3.
  int64_t highest = std::max(readList(served(id())).number, readList(served(oldID)).number);

  fs::remove(lists.listPath(oldID));
  // A directory in the place of the list makes its write fail, after the current signer's list,
  // first in order, is already served.
  fs::create_directory(lists.listPath(oldID));
  std::vector<std::string> written;
  base::Made partly;
  base::Error err = lists.Publish(authority, now, true, &written, partly);
  // One list is issued: the run answers it, with the one it could not.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(partly.Warned(base::kListsUnpublished));
  EXPECT_EQ(written, std::vector<std::string>{id()});
  const int64_t failedRun = readList(served(id())).number;
  EXPECT_GT(failedRun, highest);
  highest = failedRun;
  // The record kept both numbers it set aside, though one list never came.
  EXPECT_EQ(lists.Load()->Number, highest + 1);

  fs::remove(lists.listPath(oldID));
  // Not forced, so only the missing list is made and the current one keeps its number. As written
  // still holds the earlier run's id, the comparison below also shows that Publish starts it
  // afresh.
  ASSERT_TRUE(lists.Publish(authority, now, false, &written, made).ok());
  EXPECT_EQ(written, std::vector<std::string>{oldID});
  EXPECT_GT(readList(served(oldID)).number, highest);
  EXPECT_EQ(readList(served(id())).number, failedRun);

  // And forced again: every list gets a number above all served so far.
  highest = readList(served(oldID)).number;
  ASSERT_TRUE(lists.Publish(authority, now, true, &written, made).ok());
  EXPECT_GT(readList(served(id())).number, highest);
  EXPECT_GT(readList(served(oldID)).number, highest);
  EXPECT_EQ(readList(tmp.Read("public/crl.der")).number, readList(served(id())).number);
}

TEST_F(ListsTest, DescribeReadsTheServedLists) {
  const std::string oldID = id();
  rollover();
  // A list never issued is no error: it is described with number 0 and zero times.
  auto unpublished = lists.Describe(authority, "", now);
  ASSERT_TRUE(unpublished.ok()) << unpublished.error().Text();
  ASSERT_EQ(unpublished->size(), 2u);
  EXPECT_EQ((*unpublished)[0].Number, 0);
  EXPECT_TRUE((*unpublished)[0].ThisUpdate.IsZero());
  EXPECT_EQ((*unpublished)[0].URL, "");
  const std::string json = *jsonio::Encode((*unpublished)[1]);
  EXPECT_NE(json.find("\"this_update\":\"0001-01-01T00:00:00Z\""), std::string::npos) << json;
  // The closing brace right after revoked shows that the serials not yet listed stay out of the
  // JSON.
  EXPECT_NE(json.find("\"url\":\"\",\"public_path\":\"/pki/crl/" + oldID + ".crl\",\"revoked\":[]}"),
            std::string::npos)
      << json;

  ASSERT_TRUE(revoke("2B", "superseded").ok());
  auto infos = lists.Describe(authority, "http://host.example/pki/crl/", now);
  ASSERT_TRUE(infos.ok()) << infos.error().Text();
  const Info& cur = (*infos)[0];
  EXPECT_TRUE(cur.Current);
  EXPECT_EQ(cur.IssuerID, id());
  EXPECT_EQ(cur.Issuer, pki::CommonName(authority.Intermediate));
  EXPECT_EQ(cur.IssuerSHA256, pki::Fingerprint(authority.Intermediate));
  EXPECT_EQ(cur.URL, "http://host.example/pki/crl/" + id() + ".crl");
  EXPECT_EQ(cur.Number, lists.Load()->Lists.at(id()).Number);
  // The list starts an hour before now, in whole seconds.
  EXPECT_EQ(cur.ThisUpdate, base::Time::FromUnix(now.sec).Add(-hours(1)));
  EXPECT_EQ(cur.NextUpdate, base::Time::FromUnix(now.sec).Add(7 * kDay));
  ASSERT_EQ(cur.Revoked.size(), 1u);
  EXPECT_EQ(cur.Revoked[0].Serial, "2B");
  EXPECT_FALSE((*infos)[1].Current);
  EXPECT_TRUE((*infos)[1].Revoked.empty());

  // A list signed by another authority's intermediate in its place.
  testsupport::TempDir other;
  auto stranger = pki::Create(other.Sub("authority"), "other.example", {}, {}, made);
  ASSERT_TRUE(stranger.ok());
  // A well-formed list with a valid signature, but by a key that is not the retired
  // intermediate's, so only the check against the issuer can refuse it.
  auto der = build(stranger->Signers(now)[0], {}, 99, now);
  ASSERT_TRUE(der.ok()) << der.error().Text();
  ASSERT_TRUE(pki::WriteFileSync(lists.listPath(oldID), *der, 0644, made).ok());
  EXPECT_EQ(lists.Describe(authority, "", now).error().Text(), "the served list /pki/crl/" + oldID +
                                                                   ".crl does not read back as one " +
                                                                   pki::CommonName(retired) + " signed");
  // Bytes that are no list are an error as well, unlike the missing file accepted at the start of
  // this test.
  ASSERT_TRUE(pki::WriteFileSync(lists.listPath(oldID), "not a list", 0644, made).ok());
  EXPECT_FALSE(lists.Describe(authority, "", now).ok());
}

// One list answers: after a revocation whose lists could not be issued,
// the description is the served file's (its number, its times, the serials
// it names with its reasons and the record's names), and it says which
// serials the record holds that the file lacks.
TEST_F(ListsTest, DescribeAnswersTheServedListAndWhatItLacks) {
  // The name wiki is kept only in the record, so finding it in the description shows that the
  // record was consulted for the served serial.
  ASSERT_TRUE(lists.Revoke(authority, {.Serial = "2B", .Issuer = id(), .Reason = "keyCompromise", .Name = "wiki"},
                           now, made)
                  .ok());
  const int64_t servedNumber = readList(served(id())).number;
  {
    // Aimed at the directory of the lists, so the record is saved and only the list fails. The
    // inner scope ends the fault before the later Publish.
    fsutil::testing::FileFlushFault fault(1, tmp.Sub("public/crl"));
    base::Made m;
    ASSERT_TRUE(lists.Revoke(authority, {.Serial = "3C", .Issuer = id(), .Reason = "superseded"}, now, m).ok());
    ASSERT_TRUE(m.Warned(base::kListsUnpublished));
  }
  auto infos = lists.Describe(authority, "", now);
  ASSERT_TRUE(infos.ok()) << infos.error().Text();
  const Info& cur = infos->front();
  // Must be the number read from the file, since the record set another aside for the list that
  // failed.
  EXPECT_EQ(cur.Number, servedNumber);
  ASSERT_EQ(cur.Revoked.size(), 1u);
  EXPECT_EQ(cur.Revoked[0].Serial, "2B");
  EXPECT_EQ(cur.Revoked[0].Issuer, id());
  EXPECT_EQ(cur.Revoked[0].Reason, "keyCompromise");
  EXPECT_EQ(cur.Revoked[0].Name, "wiki");
  EXPECT_EQ(cur.Revoked[0].RevokedAt, base::Time::FromUnix(now.sec));
  EXPECT_EQ(cur.Unlisted, std::vector<std::string>{"3C"});
  EXPECT_EQ(Lagging(cur).Text(), "the list " + pki::CommonName(authority.Intermediate) + " serves at /pki/crl/" + id() + ".crl (number " +
                                     std::to_string(servedNumber) +
                                     ") does not name serial 3C, which the revocation record holds as revoked: the "
                                     "lists were not issued again after it was recorded; cert.revoke repeated, "
                                     "cert.authority_ensure, or the agent's next start issues them");
  // The key is the record's, never the reply's.
  EXPECT_EQ(jsonio::Encode(cur)->find("key_sha256"), std::string::npos);

  ASSERT_TRUE(lists.Publish(authority, now, false, nullptr, made).ok());
  auto caught = lists.Describe(authority, "", now);
  ASSERT_TRUE(caught.ok()) << caught.error().Text();
  EXPECT_GT(caught->front().Number, servedNumber);
  EXPECT_EQ(caught->front().Revoked.size(), 2u);
  EXPECT_TRUE(caught->front().Unlisted.empty());

  // No list served at all: the record's serials are all unlisted.
  ASSERT_EQ(::unlink(lists.listPath(id()).c_str()), 0);
  auto none = lists.Describe(authority, "", now);
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_EQ(none->front().Number, 0);
  // With no list to compare against, both serials count as missing, in record order and not by
  // value.
  EXPECT_EQ(none->front().Unlisted, (std::vector<std::string>{"2B", "3C"}));
  EXPECT_TRUE(Lagging(none->front()).Text().starts_with(pki::CommonName(authority.Intermediate) +
                                                       " serves no list at /pki/crl/" + id() +
                                                       ".crl naming serials 2B, 3C, which "))
      << Lagging(none->front()).Text();
}

// The record, not the store's mark, says what is revoked: a certificate's
// own serial, or its key, which a newer certificate on the same key still
// carries; and an entry written before keys were kept revokes the key of
// the store entry it names, made no later than it.
struct RevokingCase {
  std::string name;
  // A function, because the leaf it describes exists only once the fixture has issued it.
  std::function<Entry(const pki::Cert& leaf, base::Time made)> entry;
  bool revokes;
};

class Revoking : public ListsTest, public ::testing::WithParamInterface<RevokingCase> {};

TEST_P(Revoking, ByTheSerialOrTheKey) {
  const pki::Cert leaf = issue("app.example");
  const base::Time created = base::Time::FromUnix(now.sec);
  State s;
  // An entry that matches in nothing: another serial, key and name. Revoking must pass over it in
  // every case.
  s.Entries.push_back({.Serial = "77", .Issuer = id(), .Reason = "superseded", .RevokedAt = created,
                       .Name = "other", .KeySHA256 = std::string(64, 'a')});
  s.Entries.push_back(GetParam().entry(leaf, created));
  const Entry* by = s.Revoking(leaf, "app", created);
  EXPECT_EQ(by != nullptr, GetParam().revokes);
  if (by != nullptr) {
    // The answer points into s.Entries, so it also tells which entry matched; it holds only while
    // the vector is unchanged.
    EXPECT_EQ(by, &s.Entries.back());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Revoking,
    ::testing::Values(
        RevokingCase{"ItsSerial",
                     [](const pki::Cert& leaf, base::Time at) {
                       // The issuer is not the leaf's, which shows that the serial alone is
                       // enough.
                       return Entry{.Serial = SerialOf(leaf), .Issuer = "00", .Reason = "keyCompromise",
                                    .RevokedAt = at};
                     },
                     true},
        RevokingCase{"AnotherSerialOnItsKey",
                     [](const pki::Cert& leaf, base::Time at) {
                       // A different serial but the leaf's own key hash, as when a certificate is
                       // renewed on the same key.
                       return Entry{.Serial = "1234", .Issuer = "00", .Reason = "keyCompromise", .RevokedAt = at,
                                    .Name = "app", .KeySHA256 = pki::KeySHA256(X509_get0_pubkey(leaf.get()))};
                     },
                     true},
        RevokingCase{"AnotherSerialOnAnotherKeyUnderItsName",
                     [](const pki::Cert&, base::Time at) {
                       // Same name and time, but the entry holds a key hash that differs. Once a
                       // hash is there it decides, and the name is not used.
                       return Entry{.Serial = "1234", .Issuer = "00", .Reason = "keyCompromise", .RevokedAt = at,
                                    .Name = "app", .KeySHA256 = std::string(64, 'b')};
                     },
                     false},
        RevokingCase{"AnOlderEntryNamingItOnceMade",
                     [](const pki::Cert&, base::Time at) {
                       // Older means written without a key hash, not earlier in time: this
                       // revocation comes an hour after the store entry was made, so the name ties
                       // it to that entry's key.
                       return Entry{.Serial = "1234", .Issuer = "00", .Reason = "keyCompromise",
                                    .RevokedAt = at.Add(hours(1)), .Name = "app"};
                     },
                     true},
        RevokingCase{"AnOlderEntryNamingItBeforeItWasMade",
                     [](const pki::Cert&, base::Time at) {
                       // Revoked an hour before the store entry was made, so it speaks of a key
                       // held under that name earlier, not this one.
                       return Entry{.Serial = "1234", .Issuer = "00", .Reason = "keyCompromise",
                                    .RevokedAt = at.Add(-hours(1)), .Name = "app"};
                     },
                     false},
        RevokingCase{"AnOlderEntryNamingAnother",
                     [](const pki::Cert&, base::Time at) {
                       // The time would allow a match, so only the name can prevent it. The extra
                       // letter catches a comparison by prefix.
                       return Entry{.Serial = "1234", .Issuer = "00", .Reason = "keyCompromise",
                                    .RevokedAt = at, .Name = "apps"};
                     },
                     false}),
    [](const auto& info) { return info.param.name; });

struct BadRecordCase {
  std::string name;
  Entry entry;
  std::string message;
};

class BadRecords : public ::testing::TestWithParam<BadRecordCase> {};

// Hands the entry straight to build, without Revoke or the record. Its issuer is left empty
// because build does not look at it.
TEST_P(BadRecords, BuildRefuses) {
  testsupport::TempDir tmp;
  base::Made made;
  auto a = pki::Create(tmp.Sub("authority"), "host.example", {}, {}, made);
  ASSERT_TRUE(a.ok());
  auto der = build(a->Signers(base::Time::Now())[0], {GetParam().entry}, 1, base::Time::Now());
  ASSERT_FALSE(der.ok());
  EXPECT_EQ(der.error().Text(), GetParam().message);
}

// BN_hex2bn alone would take the minus sign of -1 and read 12G4 as 12, so these cases show that
// serialOf checks each character first. The serial is judged before the reason, so the last case
// needs a good serial to reach its message. certificateHold is a standard reason, but not one the
// record accepts.
INSTANTIATE_TEST_SUITE_P(
    Revocation, BadRecords,
    ::testing::Values(BadRecordCase{"not_hex",
                                    {.Serial = "12G4", .Reason = "superseded"},
                                    "the record holds a serial that is not hex: \"12G4\""},
                      BadRecordCase{"negative",
                                    {.Serial = "-1", .Reason = "superseded"},
                                    "the record holds a serial that is not hex: \"-1\""},
                      BadRecordCase{"empty",
                                    {.Serial = "", .Reason = "superseded"},
                                    "the record holds a serial that is not hex: \"\""},
                      BadRecordCase{"hold",
                                    {.Serial = "1", .Reason = "certificateHold"},
                                    "the record holds a reason this does not know: \"certificateHold\""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace revocation
