// The revocation checker over real lists in a real folder: which list is
// judged, the freshness rule with its grace, the refusals' words, and what
// the folder scan reads and leaves alone.
#include "crlcheck/checker.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "crlcheck/testing/beforeopen.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/fd.h"
#include "internal/ossl/x509.h"
#include "testsupport/crash.h"
#include "testsupport/pipe.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace crlcheck {
namespace {

using namespace std::chrono_literals;
using testsupport::CRLSpec;

const base::Time kT0 = base::Time::FromUnix(1700000000);  // 2023-11-14T22:13:20Z

struct PKI {
  testsupport::Cert ca = testsupport::Authority("Fleet CA");
  testsupport::Cert leaf = testsupport::ClientLeaf("m1", ca, 4242);
  testsupport::Cert plain = testsupport::ClientLeaf("m2", ca, 77, false);
  // A root above ca2, an authority of its own: a chain of three.
  testsupport::Cert root = testsupport::Authority("Fleet Root CA");
  testsupport::Cert ca2 =
      testsupport::Issue({.subject = {{"CN", "Fleet Masters CA"}}, .serial = 300, .ca = true}, &root);
  testsupport::Cert under = testsupport::ClientLeaf("m3", ca2, 4242);
  testsupport::Cert underPlain = testsupport::ClientLeaf("m4", ca2, 77, false);
};

// A list by ca in DER, issued at kT0 unless the list's description says when.
std::string crl(const testsupport::Cert& ca, CRLSpec spec) {
  if (spec.thisUpdate.IsZero()) spec.thisUpdate = kT0;
  return testsupport::MakeCRL(ca, spec);
}

const PKI& pki() {
  static PKI p;
  return p;
}

// What the log says of a list file whose new bytes are not used while the
// list numbered 1 that the fleet's authority issued stays in force.
const std::string kStanding1 =
    "; the list read from it before (issued by \"Fleet CA\", number 1) stays in force until the file holds a "
    "list of that issuer no older than it, or is removed";

// A store of the given authorities, as the masters' authority file makes one.
std::shared_ptr<X509_STORE> storeOf(const std::vector<const testsupport::Cert*>& certs) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  for (const auto* c : certs) EXPECT_EQ(X509_STORE_add_cert(store.get(), c->cert.get()), 1);
  return store;
}

// A checker on a folder, with its clock held at a settable time and its
// log lines kept. The fleet's two roots are the masters' authorities unless
// a test names others; lists are kept nowhere unless it names a place.
struct Fixture {
  testsupport::TempDir dir;
  std::atomic<int64_t> now{kT0.sec + 3600};
  std::vector<std::string> logged;
  std::mutex logMu;
  std::shared_ptr<Checker> checker;
  std::vector<const testsupport::Cert*> authorities{&pki().ca, &pki().root};
  std::string kept;

  void Open(std::chrono::nanoseconds grace = 0ns, std::string folder = "") {
    Options o;
    o.Grace = grace;
    o.Now = [this] { return base::Time::FromUnix(now.load()); };
    o.Logf = [this](const std::string& line) {
      std::lock_guard lock(logMu);
      logged.push_back(line);
    };
    o.Authorities = storeOf(authorities);
    o.KeptDir = kept;
    auto c = New(folder.empty() ? dir.path() : folder, o);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    checker = *c;
  }
  void Put(const std::string& name, const CRLSpec& spec, const testsupport::Cert& by = pki().ca) {
    dir.Write(name, crl(by, spec));
  }
  // The log lines that begin with start and end with end.
  int Lines(const std::string& start, const std::string& end = "") {
    std::lock_guard lock(logMu);
    return static_cast<int>(std::count_if(logged.begin(), logged.end(), [&](const std::string& l) {
      return l.rfind(start, 0) == 0 && l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0;
    }));
  }
  // The refusal's code, "" when allowed.
  std::string Code(const std::vector<const testsupport::Cert*>& chain, std::string* why = nullptr) {
    auto c = testsupport::Chain(chain);
    base::Error err = checker->Check(c.get());
    if (!err) return "";
    const Refusal* r = err.As<Refusal>();
    EXPECT_NE(r, nullptr) << err.Text();
    if (r == nullptr) return "?";
    EXPECT_EQ(err.Text(), "client certificate refused: " + r->Why);
    if (why) *why = r->Why;
    return r->Code;
  }
};

TEST(GraceWords, Forms) {
  EXPECT_EQ(GraceWords(24h), "one day");
  EXPECT_EQ(GraceWords(172800s), "2 days");
  EXPECT_EQ(GraceWords(90000s), "25 hours");
  EXPECT_EQ(GraceWords(3601s), "3601 seconds");
  EXPECT_EQ(GraceWords(0s), "0 days");
  EXPECT_EQ(GraceWords(1s), "1 second");
  EXPECT_EQ(GraceWords(1h), "1 hour");
  EXPECT_EQ(GraceWords(2h), "2 hours");
  Fixture f;
  f.Open(0s);
  EXPECT_EQ(GraceWords(f.checker->Grace()), "one day");  // zero means the default
}

TEST(Checker, NeedsAFolder) { EXPECT_EQ(New("  ").error().Text(), "crlcheck: no directory given"); }

TEST(Checker, Decisions) {
  const auto& p = pki();
  testsupport::Cert stranger = testsupport::Authority("Fleet CA");  // the same name, another key
  testsupport::Cert weak = testsupport::Authority("Fleet CA", false);
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::vector<const testsupport::Cert*> chain;
    std::string code;
    std::string why;          // "" skips the comparison
    std::string serial = "";  // the refused certificate's; "" for the leaf's
  };
  const base::Time revokedAt = base::Time::FromUnix(kT0.sec + 60);
  const std::vector<Case> cases{
      {"noDistributionPointWithoutAList", [](Fixture&) {}, {&p.plain, &p.ca}, "", ""},
      {"noDistributionPointRevoked",
       [&](Fixture& f) {
         f.Put("a.crl", {.revoked = {{77, revokedAt}}});
       },
       {&p.plain, &p.ca},
       "revoked",
       "serial 77 was revoked by Fleet CA at 2023-11-14T22:14:20Z"},
      {"noDistributionPointRevokedByAStaleList",
       [&](Fixture& f) {
         f.Put("a.crl", {.revoked = {{77, revokedAt}}, .nextUpdate = std::nullopt});
       },
       {&p.plain, &p.ca},
       "revoked",
       ""},
      {"noDistributionPointStaleListNotRevoking",
       [&](Fixture& f) {
         f.Put("a.crl", {.revoked = {{4242, revokedAt}}, .nextUpdate = std::nullopt});
       },
       {&p.plain, &p.ca},
       "",
       ""},
      {"noDistributionPointRevokedOnlyByAnotherKeysList",
       [&](Fixture& f) {
         f.Put("a.crl", {.revoked = {{77, revokedAt}}}, stranger);
       },
       {&p.plain, &p.ca},
       "",
       ""},
      {"noDistributionPointRevokedOnlyByAnOlderList",
       [&](Fixture& f) {
         f.Put("a.crl", {.revoked = {{77, revokedAt}}, .number = 1});
         f.Put("b.crl", {.number = 2});
       },
       {&p.plain, &p.ca},
       "",
       ""},
      {"noDistributionPointNoIssuerInChain",
       [&](Fixture& f) {
         f.Put("a.crl", {.revoked = {{77, revokedAt}}});
       },
       {&p.plain},
       "",
       ""},
      {"emptyFolder",
       [](Fixture&) {},
       {&p.leaf, &p.ca},
       "no-list",
       "no revocation list issued by Fleet CA and signed by that issuer is in DIR"},
      {"noIssuerInChain",
       [](Fixture&) {},
       {&p.leaf},
       "no-issuer",
       "the certificate names a revocation list, but the handshake supplied no issuer to check that list "
       "against"},
      {"current", [](Fixture& f) { f.Put("a.crl", {}); }, {&p.leaf, &p.ca}, "", ""},
      {"revoked",
       [&](Fixture& f) {
         f.Put("a.crl", {.revoked = {{4242, revokedAt}}});
       },
       {&p.leaf, &p.ca},
       "revoked",
       "serial 4242 was revoked by Fleet CA at 2023-11-14T22:14:20Z"},
      {"otherSerialRevoked",
       [&](Fixture& f) {
         f.Put("a.crl", {.revoked = {{4243, revokedAt}}});
       },
       {&p.leaf, &p.ca},
       "",
       ""},
      {"noNextUpdate",
       [](Fixture& f) { f.Put("a.crl", {.nextUpdate = std::nullopt}); },
       {&p.leaf, &p.ca},
       "list-stale",
       "DIR/a.crl carries no next-update time, so it cannot be known current"},
      {"signedByAnotherKey",
       [&](Fixture& f) { f.Put("a.crl", {}, stranger); },
       {&p.leaf, &p.ca},
       "no-list",
       ""},
      {"issuerMayNotSignLists",
       [&](Fixture& f) { f.Put("a.crl", {}, weak); },
       {&p.leaf, &weak},
       "no-list",
       ""},
      {"highestNumberWins",
       [&](Fixture& f) {
         f.Put("a.crl", {.revoked = {{4242, revokedAt}}, .number = 9});
         f.Put("b.crl", {.thisUpdate = base::Time::FromUnix(kT0.sec + 100), .number = 7});
       },
       {&p.leaf, &p.ca},
       "revoked",
       ""},
      {"highestNumberWinsWhateverTheName",
       [&](Fixture& f) {
         f.Put("a.crl", {.number = 7});
         f.Put("b.crl", {.revoked = {{4242, revokedAt}}, .number = 9});
       },
       {&p.leaf, &p.ca},
       "revoked",
       ""},
      {"withoutNumberLaterThisUpdateWins",
       [&](Fixture& f) {
         f.Put("a.crl", {.number = 9});
         f.Put("b.crl", {.revoked = {{4242, revokedAt}}, .thisUpdate = base::Time::FromUnix(kT0.sec + 10)});
       },
       {&p.leaf, &p.ca},
       "revoked",
       ""},
      {"newestStaleIsNotReplacedByAnOlderOne",
       [&](Fixture& f) {
         f.Put("a.crl", {.thisUpdate = base::Time::FromUnix(kT0.sec - 5 * 86400)});
         f.Put("b.crl", {.nextUpdate = std::nullopt});
       },
       {&p.leaf, &p.ca},
       "list-stale",
       ""},
      {"newestSignedByTheIssuerIsJudged",
       [&](Fixture& f) {
         f.Put("a.crl", {.revoked = {{4242, revokedAt}}});
         f.Put("b.crl", {.thisUpdate = base::Time::FromUnix(kT0.sec + 10)}, stranger);
       },
       {&p.leaf, &p.ca},
       "revoked",
       ""},
      // Above the leaf, only a revocation on the newest list that the
      // authority's issuer signed refuses.
      {"authorityRevoked",
       [&](Fixture& f) {
         f.Put("masters.crl", {}, p.ca2);
         f.Put("root.crl", {.revoked = {{300, revokedAt}}}, p.root);
       },
       {&p.under, &p.ca2, &p.root},
       "revoked",
       "the authority Fleet Masters CA above the certificate (serial 300) was revoked by Fleet Root CA at "
       "2023-11-14T22:14:20Z",
       "300"},
      {"authorityRevokedByAStaleList",
       [&](Fixture& f) {
         f.Put("masters.crl", {}, p.ca2);
         f.Put("root.crl", {.revoked = {{300, revokedAt}}, .nextUpdate = std::nullopt}, p.root);
       },
       {&p.under, &p.ca2, &p.root},
       "revoked",
       "",
       "300"},
      {"authorityRevokedAboveALeafThatNamesNoList",
       [&](Fixture& f) {
         f.Put("root.crl", {.revoked = {{300, revokedAt}}}, p.root);
       },
       {&p.underPlain, &p.ca2, &p.root},
       "revoked",
       "",
       "300"},
      {"authorityNotRevoked",
       [&](Fixture& f) {
         f.Put("masters.crl", {}, p.ca2);
         f.Put("root.crl", {.revoked = {{301, revokedAt}}}, p.root);
       },
       {&p.under, &p.ca2, &p.root},
       "",
       ""},
      {"authorityWithoutItsIssuersList",
       [&](Fixture& f) { f.Put("masters.crl", {}, p.ca2); },
       {&p.under, &p.ca2, &p.root},
       "",
       ""},
      {"authorityWithAStaleListOfItsIssuer",
       [&](Fixture& f) {
         f.Put("masters.crl", {}, p.ca2);
         f.Put("root.crl", {.nextUpdate = std::nullopt}, p.root);
       },
       {&p.under, &p.ca2, &p.root},
       "",
       ""},
      {"authorityRevokedOnlyByAnotherKeysList",
       [&](Fixture& f) {
         f.Put("masters.crl", {}, p.ca2);
         f.Put("root.crl", {.revoked = {{300, revokedAt}}}, testsupport::Authority("Fleet Root CA"));
       },
       {&p.under, &p.ca2, &p.root},
       "",
       ""},
      {"authorityAsTheAnchorIsNotJudged",
       [&](Fixture& f) {
         f.Put("masters.crl", {}, p.ca2);
         f.Put("root.crl", {.revoked = {{300, revokedAt}}}, p.root);
       },
       {&p.under, &p.ca2},
       "",
       ""},
      {"revokedLeafIsNamedBeforeItsAuthority",
       [&](Fixture& f) {
         f.Put("masters.crl", {.revoked = {{4242, revokedAt}}}, p.ca2);
         f.Put("root.crl", {.revoked = {{300, revokedAt}}}, p.root);
       },
       {&p.under, &p.ca2, &p.root},
       "revoked",
       "serial 4242 was revoked by Fleet Masters CA at 2023-11-14T22:14:20Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    f.Open();
    auto chain = testsupport::Chain(c.chain);
    base::Error err = f.checker->Check(chain.get());
    const Refusal* r = err.As<Refusal>();
    EXPECT_EQ(r ? r->Code : "", c.code) << err.Text();
    if (r) {
      const std::string leafSerial = ossl::Decimal(X509_get0_serialNumber(c.chain.front()->cert.get()));
      EXPECT_EQ(r->Serial, c.serial.empty() ? leafSerial : c.serial);
      EXPECT_EQ(err.Text(), "client certificate refused: " + r->Why);
    }
    if (!c.why.empty() && r) {
      std::string want = c.why;
      if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, f.dir.path());
      EXPECT_EQ(r->Why, want);
    }
  }
}

TEST(Checker, GraceAfterNextUpdate) {
  // Next update at 10:00; with a grace of one day the list is good up to
  // and including 10:00 the next day.
  const base::Time next = base::Time::FromUnix(1700042400);  // 2023-11-15T10:00:00Z
  Fixture f;
  f.Put("fleet.crl", {.nextUpdate = next});
  f.Open();
  f.now = next.sec + 86400;
  EXPECT_EQ(f.Code({&pki().leaf, &pki().ca}), "");
  f.now = next.sec + 86401;
  std::string why;
  EXPECT_EQ(f.Code({&pki().leaf, &pki().ca}, &why), "list-stale");
  EXPECT_EQ(
      why,
      f.dir.Sub("fleet.crl") +
          " was due to be replaced at 2023-11-15T10:00:00Z and was not, and the grace of one day has passed");

  Fixture g;
  g.Put("fleet.crl", {.nextUpdate = next});
  g.Open(3601s);
  g.now = next.sec + 3602;
  EXPECT_EQ(g.Code({&pki().leaf, &pki().ca}, &why), "list-stale");
  EXPECT_NE(why.find("the grace of 3601 seconds has passed"), std::string::npos) << why;
}

// A verdict stands while the reading it was made against is in place and
// the clock stays on the side of its list's deadline it was judged on:
// judging the chain again would say the same. Each judgement is counted.
TEST(Checker, AVerdictHoldsUntilItsReadingOrItsDeadlineChanges) {
  const auto& p = pki();
  const base::Time next = base::Time::FromUnix(kT0.sec + 86400);
  Fixture f;
  f.Put("a.crl", {.nextUpdate = next});
  f.Open(3600s);
  auto named = testsupport::Chain({&p.leaf, &p.ca});
  auto unnamed = testsupport::Chain({&p.plain, &p.ca});
  Verdict v = f.checker->Judge(named.get());
  Verdict w = f.checker->Judge(unnamed.get());
  EXPECT_FALSE(v.err);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(f.checker->GetStatus().Judged, 2u);
  EXPECT_TRUE(f.checker->Holds(v));
  EXPECT_FALSE(f.checker->Refresh());
  EXPECT_TRUE(f.checker->Holds(v)) << "a look that read nothing new";

  // Past the deadline the list is overdue for the certificate that names
  // it; the one that names none does not depend on the clock.
  f.now = next.sec + 3601;
  EXPECT_FALSE(f.checker->Holds(v));
  EXPECT_TRUE(f.checker->Holds(w));
  Verdict stale = f.checker->Judge(named.get());
  ASSERT_TRUE(stale.err);
  EXPECT_EQ(stale.err.As<Refusal>()->Code, "list-stale");
  EXPECT_TRUE(f.checker->Holds(stale));
  f.now = next.sec + 3600;  // a clock set back
  EXPECT_FALSE(f.checker->Holds(stale));
  EXPECT_TRUE(f.checker->Holds(v));

  f.Put("a.crl", {.revoked = {{77, kT0}}, .nextUpdate = next, .number = 2});
  EXPECT_TRUE(f.checker->Refresh());
  EXPECT_FALSE(f.checker->Holds(v));
  EXPECT_FALSE(f.checker->Holds(w));
  EXPECT_EQ(f.checker->Judge(unnamed.get()).err.As<Refusal>()->Code, "revoked");
  EXPECT_EQ(f.checker->GetStatus().Judged, 4u);
}

TEST(Checker, UnreadableFolderRefusesEveryCertificate) {
  Fixture f;
  f.Open(0s, f.dir.Sub("missing"));
  const std::string why = "the revocation lists in " + f.dir.Sub("missing") + " cannot be read (open " +
                          f.dir.Sub("missing") + ": no such file or directory)";
  for (const auto* leaf : {&pki().leaf, &pki().plain}) {
    std::string got;
    EXPECT_EQ(f.Code({leaf, &pki().ca}, &got), "no-list");
    EXPECT_EQ(got, why);
  }
  ASSERT_EQ(f.logged.size(), 1u);
  EXPECT_EQ(f.logged[0], "crlcheck: the revocation lists in " + f.dir.Sub("missing") +
                             " cannot be read: open " + f.dir.Sub("missing") +
                             ": no such file or directory; every client certificate is refused");
  EXPECT_NE(f.checker->GetStatus().Err, "");
  f.checker->Reload();
  EXPECT_EQ(f.logged.size(), 1u) << "the same failure is not logged again";
}

// A list of the issuer's name that another key signed is passed over with
// one line, which neither later checks nor changes to other files repeat;
// new bytes in its file are a new list, and get their own line.
TEST(Checker, AListAnotherKeySignedIsLoggedOnce) {
  const auto& p = pki();
  testsupport::Cert stranger = testsupport::Authority("Fleet CA");
  testsupport::Cert weak = testsupport::Authority("Fleet CA", false);
  Fixture f;
  f.Put("forged.crl", {.revoked = {{77, kT0}}, .number = 99}, stranger);
  f.Put("fleet.crl", {.number = 1});
  f.Open();
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "");
  EXPECT_EQ(f.Code({&p.leaf, &p.ca}), "");
  const std::string line = "crlcheck: " + f.dir.Sub("forged.crl") +
                           " is not used for the certificates Fleet CA issued: it names that issuer, but its "
                           "signature is not made with that issuer's key (certificate SHA-256 ";
  auto count = [&](const std::string& start) {
    std::lock_guard lock(f.logMu);
    return std::count_if(f.logged.begin(), f.logged.end(),
                         [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_EQ(count(line), 1) << ::testing::PrintToString(f.logged);
  f.Put("other.crl", {.number = 2});
  f.checker->Reload();
  EXPECT_EQ(f.Code({&p.leaf, &p.ca}), "");
  EXPECT_EQ(count(line), 1) << ::testing::PrintToString(f.logged);
  f.Put("forged.crl", {.revoked = {{77, kT0}}, .number = 100}, stranger);
  f.checker->Reload();
  EXPECT_EQ(f.Code({&p.leaf, &p.ca}), "");
  EXPECT_EQ(count(line), 2) << ::testing::PrintToString(f.logged);

  // An issuer certificate that may not sign lists is named as such.
  Fixture g;
  g.Put("a.crl", {}, weak);
  g.Open();
  auto weakLeaf = testsupport::ClientLeaf("m9", weak, 9);
  EXPECT_EQ(g.Code({&weakLeaf, &weak}), "no-list");
  std::lock_guard lock(g.logMu);
  ASSERT_EQ(g.logged.size(), 1u);
  EXPECT_NE(g.logged[0].find(" is not used for the certificates Fleet CA issued: that issuer's certificate "
                             "(SHA-256 "),
            std::string::npos)
      << g.logged[0];
  EXPECT_NE(g.logged[0].find("...) may not sign revocation lists"), std::string::npos) << g.logged[0];
}

// A list whose issuer is written in another string type, letter case or
// spacing than the issuer's certificate writes its subject (UTF8String
// "Fleet Root CA") is that issuer's list, as openssl verify takes it; one
// naming another issuer is not, though the same key signed it.
struct IssuerForm {
  std::string name;
  std::vector<testsupport::NameEntry> issuer;
  bool used;
  friend void PrintTo(const IssuerForm& f, std::ostream* os) { *os << f.name; }
};

class IssuerWrittenOtherwise : public ::testing::TestWithParam<IssuerForm> {};

TEST_P(IssuerWrittenOtherwise, IsFoundAsNamesCompare) {
  const auto& p = pki();
  const IssuerForm& form = GetParam();
  // The list's bytes name the issuer otherwise than its certificate does.
  const unsigned char* der = nullptr;
  size_t len = 0;
  ASSERT_EQ(X509_NAME_get0_der(X509_get_subject_name(p.root.cert.get()), &der, &len), 1);
  auto written = testsupport::Name(form.issuer);
  const unsigned char* wder = nullptr;
  size_t wlen = 0;
  ASSERT_EQ(X509_NAME_get0_der(written.get(), &wder, &wlen), 1);
  ASSERT_NE(std::string(reinterpret_cast<const char*>(der), len),
            std::string(reinterpret_cast<const char*>(wder), wlen));

  Fixture f;
  f.Put("masters.crl", {}, p.ca2);
  f.Put("root.crl", {.revoked = {{300, kT0}}, .issuer = form.issuer}, p.root);
  f.Open();
  std::string why;
  EXPECT_EQ(f.Code({&p.under, &p.ca2, &p.root}, &why), form.used ? "revoked" : "");
  if (form.used) {
    EXPECT_EQ(why,
              "the authority Fleet Masters CA above the certificate (serial 300) was revoked by Fleet Root CA at "
              "2023-11-14T22:13:20Z");
  }
  // Found or not, the list was read: it is no problem of the folder's.
  EXPECT_EQ(f.checker->GetStatus().Lists, 2);
  EXPECT_TRUE(f.checker->GetStatus().Problems.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Checker, IssuerWrittenOtherwise,
    ::testing::Values(IssuerForm{"printableString", {{NID_commonName, "Fleet Root CA", V_ASN1_PRINTABLESTRING}}, true},
                      IssuerForm{"upperCase", {{NID_commonName, "FLEET ROOT CA"}}, true},
                      IssuerForm{"printableUpperCaseSpaced",
                                 {{NID_commonName, " FLEET  ROOT CA", V_ASN1_PRINTABLESTRING}},
                                 true},
                      IssuerForm{"anotherIssuer", {{NID_commonName, "Fleet Root CA 2"}}, false}),
    [](const ::testing::TestParamInfo<IssuerForm>& i) { return i.param.name; });

// A list file the look at the folder saw as a regular file, swapped before
// it is opened: for a named pipe (with no writer, whose opening would wait
// for one; or holding a list, whose reading would wait for the end), or a
// link to a list elsewhere. The reading neither waits nor takes what the
// swap put there, and says why in the words the look would have used; a
// file that went away is passed over in silence. A list put there
// afterwards counts from the next look.
enum class Swap { kPipe, kPipeHoldingAList, kLink, kGone };

struct Swapped {
  std::string name;
  Swap swap;
  std::string problem;  // after the path; "" for none
  friend void PrintTo(const Swapped& s, std::ostream* os) { *os << s.name; }
};

class SwappedAfterTheLook : public ::testing::TestWithParam<Swapped> {};

TEST_P(SwappedAfterTheLook, IsNotRead) {
  const auto& p = pki();
  const Swapped& c = GetParam();
  Fixture f;
  f.Put("a.crl", {.number = 1});
  f.Open();
  ASSERT_EQ(f.Code({&p.plain, &p.ca}), "");
  const std::string revoking = crl(p.ca, {.revoked = {{77, kT0}}, .number = 2});
  f.dir.Write("elsewhere/revoking.crl", revoking);
  const std::string path = f.dir.Sub("a.crl");
  testsupport::PipeInPlace pipe(path, c.swap == Swap::kPipeHoldingAList ? revoking : "");
  std::atomic<int> swaps{0};
  auto before = testing::BeforeOpen([&](const std::string& opened) {
    if (opened != path || swaps++ > 0) return;
    switch (c.swap) {
      case Swap::kPipe:
      case Swap::kPipeHoldingAList:
        pipe.Put();
        break;
      case Swap::kLink:
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::symlink(f.dir.Sub("elsewhere/revoking.crl").c_str(), path.c_str()), 0);
        break;
      case Swap::kGone:
        ASSERT_EQ(::unlink(path.c_str()), 0);
        break;
    }
  });
  EXPECT_TRUE(pipe.Finishes([&] { f.checker->Reload(); })) << "the reading waited on the pipe";
  testing::BeforeOpen(before);
  ASSERT_EQ(swaps, 1);
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "") << "the list the swap put there was read";
  // What the file held before still stands while it is there unreadable;
  // a file that went is a list removed.
  Status s = f.checker->GetStatus();
  EXPECT_EQ(s.Lists, c.problem.empty() ? 0 : 1);
  std::vector<std::string> want;
  if (!c.problem.empty()) {
    want.push_back(path + " is not used: " + c.problem + kStanding1);
  }
  EXPECT_EQ(s.Problems, want);

  f.dir.Write("a.crl.new", revoking);
  ASSERT_EQ(::rename(f.dir.Sub("a.crl.new").c_str(), path.c_str()), 0);
  EXPECT_TRUE(f.checker->Refresh());
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "revoked");
}

INSTANTIATE_TEST_SUITE_P(
    Folder, SwappedAfterTheLook,
    ::testing::Values(Swapped{"pipe", Swap::kPipe, "a named pipe; only regular files are read"},
                      Swapped{"pipeHoldingAList", Swap::kPipeHoldingAList, "a named pipe; only regular files are read"},
                      Swapped{"link", Swap::kLink, "links are not followed; copy the list into the folder"},
                      Swapped{"gone", Swap::kGone, ""}),
    [](const ::testing::TestParamInfo<Swapped>& i) { return i.param.name; });

// A list that revokes a certificate (one that names no list, whose
// certificate nothing else refuses) swapped for something that cannot be
// read, and back, look after look: the certificate is refused throughout,
// and the swap is logged once each time it appears, not at every look.
// Only a readable list in the file's place, or the file's removal, changes
// what is revoked.
struct Unreadable {
  std::string name;
  std::function<void(const std::string& path)> make;  // puts the thing at path
  std::string why;                                    // what the line says of it (its start)
  friend void PrintTo(const Unreadable& u, std::ostream* os) { *os << u.name; }
};

class ListUnreadable : public ::testing::TestWithParam<Unreadable> {};

TEST_P(ListUnreadable, KeepsItsRevocation) {
  const auto& p = pki();
  const Unreadable& c = GetParam();
  Fixture f;
  f.Put("a.crl", {.revoked = {{77, kT0}}, .number = 1});
  f.Put("elsewhere/allowing.crl", {.number = 2});
  f.Open();
  ASSERT_EQ(f.Code({&p.plain, &p.ca}), "revoked");
  const std::string path = f.dir.Sub("a.crl");
  const std::string kept = f.dir.Sub("revoking.keep");
  const std::string swapped = f.dir.Sub("unreadable.keep");
  c.make(swapped);
  const std::string start = "crlcheck: " + path + " is not used: " + c.why;
  auto lines = [&] { return f.Lines(start, kStanding1); };
  constexpr int kFlips = 25;
  for (int i = 0; i < kFlips; ++i) {
    ASSERT_EQ(::rename(path.c_str(), kept.c_str()), 0);
    ASSERT_EQ(::rename(swapped.c_str(), path.c_str()), 0);
    ASSERT_TRUE(f.checker->Refresh());
    ASSERT_EQ(f.Code({&p.plain, &p.ca}), "revoked") << "flip " << i << ": the revocation lapsed";
    f.checker->Reload();
    ASSERT_EQ(f.Code({&p.plain, &p.ca}), "revoked") << "flip " << i << ", looked at again";
    ASSERT_EQ(lines(), i + 1) << ::testing::PrintToString(f.logged);
    ASSERT_EQ(::rename(path.c_str(), swapped.c_str()), 0);
    ASSERT_EQ(::rename(kept.c_str(), path.c_str()), 0);
    ASSERT_TRUE(f.checker->Refresh());
    ASSERT_EQ(f.Code({&p.plain, &p.ca}), "revoked") << "flip " << i << " back";
  }
  EXPECT_EQ(f.checker->GetStatus().Problems, std::vector<std::string>{});

  // Replaced by a newer list that revokes nothing: that list counts, and
  // the older one put back does not.
  ASSERT_EQ(::rename(path.c_str(), kept.c_str()), 0);
  ASSERT_EQ(::rename(f.dir.Sub("elsewhere/allowing.crl").c_str(), path.c_str()), 0);
  ASSERT_TRUE(f.checker->Refresh());
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "");
  ASSERT_EQ(::rename(kept.c_str(), path.c_str()), 0);
  ASSERT_TRUE(f.checker->Refresh());
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "") << "the older list took effect again";

  // Removed while unreadable: its list goes with it.
  f.Put("a.crl", {.revoked = {{77, kT0}}, .number = 3});
  ASSERT_TRUE(f.checker->Refresh());
  ASSERT_EQ(f.Code({&p.plain, &p.ca}), "revoked");
  ASSERT_EQ(::rename(path.c_str(), kept.c_str()), 0);
  ASSERT_EQ(::rename(swapped.c_str(), path.c_str()), 0);
  ASSERT_TRUE(f.checker->Refresh());
  ASSERT_EQ(f.Code({&p.plain, &p.ca}), "revoked");
  std::string removed = f.dir.Sub("removed.keep");
  ASSERT_EQ(::rename(path.c_str(), removed.c_str()), 0);
  ASSERT_TRUE(f.checker->Refresh());
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "");
  EXPECT_EQ(f.checker->GetStatus().Lists, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Folder, ListUnreadable,
    ::testing::Values(
        Unreadable{"pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
                   "a named pipe; only regular files are read"},
        Unreadable{"socket",
                   [](const std::string& at) {
                     fsutil::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                     sockaddr_un sa{};
                     sa.sun_family = AF_UNIX;
                     ASSERT_LT(at.size(), sizeof sa.sun_path);
                     std::memcpy(sa.sun_path, at.data(), at.size());
                     ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
                   },
                   "a socket; only regular files are read"},
        Unreadable{"link",
                   [](const std::string& at) {
                     auto target = std::filesystem::path(at).parent_path() / "elsewhere/allowing.crl";
                     ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
                   },
                   "links are not followed; copy the list into the folder"},
        Unreadable{"directory", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); },
                   "a directory; only regular files are read"},
        Unreadable{"tooLarge",
                   [](const std::string& at) { std::ofstream(at) << std::string(kMaxListBytes + 1, 'x'); },
                   "larger than 8388608 bytes"},
        Unreadable{"notAList", [](const std::string& at) { std::ofstream(at) << "not a list"; },
                   "not a revocation list in DER or PEM: "}),
    [](const ::testing::TestParamInfo<Unreadable>& i) { return i.param.name; });

// Nor does a revocation lapse through a look that read no list at all (the
// folder could not be listed, or held too many): a list file unreadable
// after it still keeps what it held before.
TEST(Folder, AnUnreadableListKeepsItsRevocationThroughAFolderNotRead) {
  const auto& p = pki();
  Fixture f;
  const std::string lists = f.dir.Sub("lists");
  f.Put("lists/a.crl", {.revoked = {{77, kT0}}, .number = 1});
  f.Open(0s, lists);
  ASSERT_EQ(f.Code({&p.plain, &p.ca}), "revoked");
  const std::string path = lists + "/a.crl";
  auto pipeInPlace = [&] {
    ASSERT_EQ(::rename(path.c_str(), f.dir.Sub("revoking.keep").c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  };

  ASSERT_EQ(::rename(lists.c_str(), f.dir.Sub("away").c_str()), 0);
  f.checker->Reload();
  ASSERT_EQ(f.Code({&p.plain, &p.ca}), "no-list");
  ASSERT_EQ(::rename(f.dir.Sub("away").c_str(), lists.c_str()), 0);
  pipeInPlace();
  f.checker->Reload();
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "revoked")
      << "the revocation lapsed after a folder that was not there";

  std::string good = crl(p.ca, {.number = 2});
  for (int i = 0; i <= kMaxLists; ++i) f.dir.Write(fmt::format("lists/{:04}.crl", i), good);
  f.checker->Reload();
  ASSERT_EQ(f.Code({&p.plain, &p.ca}), "no-list");
  for (int i = 0; i <= kMaxLists; ++i)
    ASSERT_EQ(::unlink(f.dir.Sub(fmt::format("lists/{:04}.crl", i)).c_str()), 0);
  f.checker->Reload();
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "revoked") << "the revocation lapsed after a folder of too many lists";
}

// A list that revokes a certificate replaced in its file (renamed in, as a
// download tool does) by something that may not replace it: a list another
// key signed under the issuer's name, the issuer's older list, another
// issuer's list, a named pipe, junk. While the checker runs, and across a
// restart with it in place, the certificate stays refused and the log says
// why once; a newer list of the issuer still takes effect at the next look,
// and removing the file ends its list, across a restart too.
enum class Worse { kAnotherKey, kOlderNumber, kAnotherIssuer, kNonFile, kJunk };

struct WorseCase {
  std::string name;
  Worse worse;
  std::string why;  // the start of the reason the log gives
  friend void PrintTo(const WorseCase& w, std::ostream* os) { *os << w.name; }
};

class AWorseList : public ::testing::TestWithParam<std::tuple<WorseCase, bool>> {};

TEST_P(AWorseList, KeepsTheRevocation) {
  const WorseCase& c = std::get<0>(GetParam());
  const bool restart = std::get<1>(GetParam());
  const auto& p = pki();
  static const testsupport::Cert stranger = testsupport::Authority("Fleet CA");  // its name, another key
  static const testsupport::Cert other = testsupport::Authority("Other CA");
  static const testsupport::Cert second = testsupport::ClientLeaf("m5", p.ca, 78, false);
  Fixture f;
  f.authorities.push_back(&other);
  f.kept = f.dir.Sub("kept");
  const std::string lists = f.dir.Sub("lists");
  const std::string path = lists + "/a.crl";
  auto putIn = [&](const std::string& bytes) {
    f.dir.Write("a.crl.new", bytes);
    ASSERT_EQ(::rename(f.dir.Sub("a.crl.new").c_str(), path.c_str()), 0);
  };
  f.Put("lists/a.crl", {.revoked = {{77, kT0}}, .number = 2});
  f.Open(0s, lists);
  ASSERT_EQ(f.Code({&p.plain, &p.ca}), "revoked");

  switch (c.worse) {
    case Worse::kAnotherKey:
      putIn(crl(stranger, {.number = 3}));
      break;
    case Worse::kOlderNumber:
      putIn(crl(p.ca, {.number = 1}));
      break;
    case Worse::kAnotherIssuer:
      putIn(crl(other, {.number = 3}));
      break;
    case Worse::kNonFile:
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case Worse::kJunk:
      putIn("not a list");
      break;
  }
  auto look = [&] {
    if (!restart) {
      ASSERT_TRUE(f.checker->Refresh());
      return;
    }
    f.checker.reset();
    f.Open(0s, lists);
  };
  look();
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "revoked") << "the revocation lapsed";
  EXPECT_EQ(f.Code({&second, &p.ca}), "");
  const std::string start = "crlcheck: " + path + " is not used: " + c.why;
  const std::string standing =
      "; the list read from it before (issued by \"Fleet CA\", number 2) stays in force until the file holds a "
      "list of that issuer no older than it, or is removed";
  EXPECT_EQ(f.Lines(start, standing), 1) << ::testing::PrintToString(f.logged);
  f.checker->Reload();
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "revoked");
  EXPECT_EQ(f.Lines(start, standing), 1) << "said again at a look that found nothing new";

  if (c.worse == Worse::kNonFile) ASSERT_EQ(::unlink(path.c_str()), 0);
  putIn(crl(p.ca, {.revoked = {{77, kT0}, {78, kT0}}, .number = 4}));
  look();
  EXPECT_EQ(f.Code({&second, &p.ca}), "revoked") << "a newer list did not take effect";
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "revoked");

  ASSERT_EQ(::unlink(path.c_str()), 0);
  look();
  EXPECT_EQ(f.Code({&p.plain, &p.ca}), "") << "the removed file's list still counts";
  EXPECT_EQ(f.checker->GetStatus().Lists, 0);
  f.checker.reset();
  f.Open(0s, lists);
  EXPECT_EQ(f.Code({&second, &p.ca}), "") << "the removed file's list came back at a restart";
}

INSTANTIATE_TEST_SUITE_P(
    Folder, AWorseList,
    ::testing::Combine(
        ::testing::Values(
            WorseCase{"anotherKey", Worse::kAnotherKey,
                      "its signature is not made with the key of \"Fleet CA\" (certificate SHA-256 "},
            WorseCase{"olderNumber", Worse::kOlderNumber,
                      "its CRL number 1 is lower than 2, the number of the list it would replace"},
            WorseCase{"anotherIssuer", Worse::kAnotherIssuer,
                      "it is a list of another issuer (\"Other CA\"), not of \"Fleet CA\" whose list it would "
                      "replace"},
            WorseCase{"nonFile", Worse::kNonFile, "a named pipe; only regular files are read"},
            WorseCase{"junk", Worse::kJunk, "not a revocation list in DER or PEM: "}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<WorseCase, bool>>& i) {
      return std::get<0>(i.param).name + (std::get<1>(i.param) ? "AcrossARestart" : "WhileRunning");
    });

// An authority under the masters' root is in no file the checker is given:
// its certificate is known once a handshake's verified chain shows it.
// Until then a later list in its file is judged beside the one in force, so
// one another key signed is passed over; from then on a later list must be
// signed with that certificate's key, and the list in force is kept for the
// next start, which takes it back while the authority is under the masters'
// authorities and drops it, saying so, once it is not.
TEST(Folder, AnAuthorityUnderTheRootIsKnownFromAHandshake) {
  const auto& p = pki();
  static const testsupport::Cert stranger = testsupport::Authority("Fleet Masters CA");
  static const testsupport::Cert second = testsupport::ClientLeaf("m6", p.ca2, 78, false);
  Fixture f;
  f.authorities = {&p.root};
  f.kept = f.dir.Sub("kept");
  const std::string lists = f.dir.Sub("lists");
  const std::string path = lists + "/masters.crl";
  const std::string keptFile = f.dir.Sub("kept/masters.crl.kept");
  auto putIn = [&](const std::string& bytes) {
    f.dir.Write("masters.crl.new", bytes);
    ASSERT_EQ(::rename(f.dir.Sub("masters.crl.new").c_str(), path.c_str()), 0);
  };
  f.Put("lists/masters.crl", {.revoked = {{77, kT0}}, .number = 2}, p.ca2);
  f.Open(0s, lists);
  putIn(crl(stranger, {.number = 3}));
  ASSERT_TRUE(f.checker->Refresh());
  EXPECT_EQ(f.checker->GetStatus().Lists, 2);
  EXPECT_TRUE(f.checker->GetStatus().Problems.empty());
  EXPECT_FALSE(fsutil::Exists(keptFile)) << "a list no issuer certificate verified was kept";

  EXPECT_EQ(f.Code({&p.underPlain, &p.ca2, &p.root}), "revoked") << "the forged list took effect";
  EXPECT_EQ(f.Lines("crlcheck: " + path +
                    " is not used for the certificates Fleet Masters CA issued: it names that issuer, but its "
                    "signature is not made with that issuer's key"),
            1);
  // The handshake showed the authority's certificate: the next look refuses
  // the forged list by its key, and keeps the list in force.
  EXPECT_TRUE(f.checker->Refresh());
  EXPECT_EQ(f.checker->GetStatus().Lists, 1);
  EXPECT_EQ(f.Lines("crlcheck: " + path +
                        " is not used: its signature is not made with the key of \"Fleet Masters CA\" "
                        "(certificate SHA-256 ",
                    "(issued by \"Fleet Masters CA\", number 2) stays in force until the file holds a list of "
                    "that issuer no older than it, or is removed"),
            1)
      << ::testing::PrintToString(f.logged);
  EXPECT_TRUE(fsutil::Exists(keptFile));
  EXPECT_FALSE(f.checker->Refresh());

  f.checker.reset();
  f.Open(0s, lists);
  EXPECT_EQ(f.Code({&p.underPlain, &p.ca2, &p.root}), "revoked") << "the restart forgot the kept list";
  putIn(crl(p.ca2, {.revoked = {{77, kT0}, {78, kT0}}, .number = 4}));
  ASSERT_TRUE(f.checker->Refresh());
  EXPECT_EQ(f.Code({&second, &p.ca2, &p.root}), "revoked") << "a newer list did not take effect";

  putIn("not a list");
  f.checker.reset();
  f.authorities = {&p.ca};
  f.Open(0s, lists);
  EXPECT_EQ(f.Lines("crlcheck: the list kept for " + path + " in " + keptFile +
                    " is dropped: its issuer \"Fleet Masters CA\" is no longer among the fleet masters' "
                    "authorities"),
            1)
      << ::testing::PrintToString(f.logged);
  EXPECT_EQ(f.Code({&p.underPlain, &p.ca2, &p.root}), "");
  EXPECT_FALSE(fsutil::Exists(keptFile));
}

// A crash at any step of keeping a newer list leaves the list kept before
// or the newer one, whole, and what the write left is settled; the next
// start, with the list file unreadable, refuses what the list kept revoked.
TEST(Folder, ACrashWhileKeepingLeavesTheOldListOrTheNew) {
  const auto& p = pki();
  static const testsupport::Cert second = testsupport::ClientLeaf("m5", p.ca, 78, false);
  Fixture f;
  f.kept = f.dir.Sub("kept");
  const std::string lists = f.dir.Sub("lists");
  f.Put("lists/a.crl", {.revoked = {{77, kT0}}, .number = 1});
  f.Open(0s, lists);
  const std::string before = f.dir.Read("kept/a.crl.kept");
  const std::string newer = crl(p.ca, {.revoked = {{77, kT0}, {78, kT0}}, .number = 2});
  f.dir.Write("lists/a.crl", newer);
  int finished = 0;
  int old = 0;
  auto swept = testsupport::SweepCrashes(
      [&] {
        f.checker->Reload();
        return base::Error();
      },
      [&](const testsupport::CrashRun& run) {
        SCOPED_TRACE(run.finished ? "finished" : "killed at " + run.killed_at);
        finished += run.finished ? 1 : 0;
        ASSERT_FALSE(SettleKept(f.kept));
        EXPECT_EQ(testsupport::HiddenNames(f.kept), std::vector<std::string>{});
        const bool renewed = f.dir.Read("kept/a.crl.kept") != before;
        if (run.finished) EXPECT_TRUE(renewed);
        old += renewed ? 0 : 1;
        f.dir.Write("lists/a.crl", "not a list");
        Fixture next;
        next.kept = f.kept;
        next.Open(0s, lists);
        EXPECT_EQ(next.Code({&p.plain, &p.ca}), "revoked");
        EXPECT_EQ(next.Code({&second, &p.ca}), renewed ? "revoked" : "");
        next.checker.reset();
        f.dir.Write("kept/a.crl.kept", before, 0600);
        f.dir.Write("lists/a.crl", newer);
      });
  ASSERT_TRUE(swept.ok()) << swept.error().Text();
  EXPECT_GE(*swept, 2);  // the rename that puts the new list in place, and the run that ended
  EXPECT_EQ(finished, 1);
  EXPECT_GE(old, 1);
}

TEST(Folder, WhatIsRead) {
  Fixture f;
  std::string good = crl(pki().ca, {});
  f.dir.Write("upper.CRL", good);
  f.dir.Write("b.pem", "some words first\n" + testsupport::ToPEM("X509 CRL", good));
  f.dir.Write("c.der", good);
  f.dir.Write(".hidden.crl", "junk");
  f.dir.Write("x.crl.bak", "junk");
  f.dir.Write("notes.txt", "junk");
  f.dir.Mkdir("sub.crl");
  ASSERT_EQ(::symlink(f.dir.Sub("c.der").c_str(), f.dir.Sub("link.crl").c_str()), 0);
  f.dir.Write("cert.pem", testsupport::ToPEM("CERTIFICATE", pki().ca.DER()));
  f.dir.Write("delta.crl", crl(pki().ca, {.number = 3, .delta = true}));
  f.dir.Write("garbage.der", "not a list");
  f.dir.Write("huge.crl", std::string(kMaxListBytes + 1, 'x'));
  f.Open();
  Status s = f.checker->GetStatus();
  EXPECT_EQ(s.Lists, 3);
  EXPECT_EQ(s.Err, "");
  ASSERT_EQ(s.Problems.size(), 6u) << ::testing::PrintToString(s.Problems);
  EXPECT_EQ(s.Problems[0],
            f.dir.Sub("cert.pem") + " is not used: a PEM \"CERTIFICATE\" block, not an X509 CRL");
  EXPECT_EQ(s.Problems[1],
            f.dir.Sub("delta.crl") +
                " is not used: a delta list, which holds only what was revoked since its base; only "
                "whole lists are used");
  EXPECT_EQ(s.Problems[2].rfind(
                f.dir.Sub("garbage.der") + " is not used: not a revocation list in DER or PEM: ", 0),
            0u)
      << s.Problems[2];
  EXPECT_EQ(s.Problems[3], f.dir.Sub("huge.crl") + " is not used: larger than 8388608 bytes");
  // A link or a folder by a list's name is not read, but it is named: the
  // operator who put a link there learns why its list does not count.
  EXPECT_EQ(s.Problems[4],
            f.dir.Sub("link.crl") + " is not used: links are not followed; copy the list into the folder");
  EXPECT_EQ(s.Problems[5], f.dir.Sub("sub.crl") + " is not used: a directory; only regular files are read");
  // Every problem is logged once, and an unchanged folder logs nothing more;
  // nor does a change to another file.
  EXPECT_EQ(f.logged.size(), 6u);
  EXPECT_EQ(f.logged[4], "crlcheck: " + s.Problems[4]);
  f.checker->Reload();
  EXPECT_EQ(f.logged.size(), 6u);
  f.dir.Write("c.der", crl(pki().ca, {.number = 5}));
  f.dir.Write("notes.crl", "junk");
  f.checker->Reload();
  ASSERT_EQ(f.logged.size(), 7u) << ::testing::PrintToString(f.logged);
  EXPECT_EQ(f.logged[6].rfind("crlcheck: " + f.dir.Sub("notes.crl") + " is not used: ", 0), 0u)
      << f.logged[6];
  // A problem that went away and came back is logged again.
  ASSERT_EQ(::unlink(f.dir.Sub("notes.crl").c_str()), 0);
  f.checker->Reload();
  f.dir.Write("notes.crl", "junk");
  f.checker->Reload();
  EXPECT_EQ(f.logged.size(), 8u) << ::testing::PrintToString(f.logged);
  ASSERT_EQ(::unlink(f.dir.Sub("link.crl").c_str()), 0);
  f.checker->Reload();
  ASSERT_EQ(::symlink(f.dir.Sub("c.der").c_str(), f.dir.Sub("link.crl").c_str()), 0);
  f.checker->Reload();
  EXPECT_EQ(f.logged.size(), 9u) << ::testing::PrintToString(f.logged);
  EXPECT_EQ(f.checker->GetStatus().Lists, 3);
}

// A folder holding more lists than are read refuses every certificate,
// named in a list or not, until it is pruned: a list not read might be the
// newest of its issuer.
TEST(Folder, TooManyListsRefuseEveryCertificate) {
  Fixture f;
  std::string good = crl(pki().ca, {});
  for (int i = 0; i < kMaxLists; ++i) f.dir.Write(fmt::format("{:04}.crl", i), good);
  f.Open();
  EXPECT_EQ(f.checker->GetStatus().Lists, kMaxLists);
  EXPECT_EQ(f.Code({&pki().leaf, &pki().ca}), "");
  EXPECT_TRUE(f.logged.empty()) << ::testing::PrintToString(f.logged);

  f.dir.Write("9999.crl",
              crl(pki().ca, {.revoked = {{77, kT0}}, .thisUpdate = base::Time::FromUnix(kT0.sec + 10)}));
  f.checker->Reload();
  Status s = f.checker->GetStatus();
  EXPECT_EQ(s.Lists, 0);
  const std::string problem = f.dir.path() +
                              " holds more than 256 lists, so none is read and every client certificate is "
                              "refused; prune it to 256 lists or fewer (each issuer's newest list is the one "
                              "that counts)";
  ASSERT_EQ(s.Problems.size(), 1u);
  EXPECT_EQ(s.Problems[0], problem);
  EXPECT_EQ(f.logged, std::vector<std::string>{"crlcheck: " + problem});
  for (const auto* leaf : {&pki().leaf, &pki().plain}) {
    std::string why;
    EXPECT_EQ(f.Code({leaf, &pki().ca}, &why), "no-list");
    EXPECT_EQ(why, f.dir.path() +
                       " holds more than 256 revocation lists, and a list not read may be the newest of any "
                       "issuer; prune it to 256 lists or fewer");
  }
  f.dir.Write("9998.crl", good);
  f.checker->Reload();
  EXPECT_EQ(f.logged.size(), 1u) << "an unchanged problem is not logged again";

  // Pruned: the newest list counts.
  ASSERT_EQ(::unlink(f.dir.Sub("0000.crl").c_str()), 0);
  ASSERT_EQ(::unlink(f.dir.Sub("9998.crl").c_str()), 0);
  f.checker->Reload();
  EXPECT_EQ(f.checker->GetStatus().Lists, kMaxLists);
  EXPECT_EQ(f.Code({&pki().leaf, &pki().ca}), "");
  EXPECT_EQ(f.Code({&pki().plain, &pki().ca}), "revoked");
}

TEST(Folder, RefreshReadsOnlyWhatChanged) {
  Fixture f;
  f.Put("a.crl", {});
  f.Open();
  EXPECT_FALSE(f.checker->Refresh());
  EXPECT_EQ(f.Code({&pki().leaf, &pki().ca}), "");
  f.Put("a.crl", {.revoked = {{4242, kT0}}, .number = 2});
  EXPECT_TRUE(f.checker->Refresh());
  EXPECT_EQ(f.Code({&pki().leaf, &pki().ca}), "revoked");
  EXPECT_FALSE(f.checker->Refresh());
  f.now += 300;  // a reading this old is replaced even when the folder looks the same
  EXPECT_TRUE(f.checker->Refresh());
  EXPECT_FALSE(f.checker->Refresh());
}

// Where the file system stamps changes with a coarse clock, two changes
// within one tick carry the same change time. Waits, by watching a probe's
// change time, until a change now would be stamped after t, as a real
// rewrite some time after the last one is.
void awaitChangeClockPast(const testsupport::TempDir& dir, const struct timespec& t) {
  auto after = [&](const struct timespec& c) {
    return c.tv_sec > t.tv_sec || (c.tv_sec == t.tv_sec && c.tv_nsec > t.tv_nsec);
  };
  for (int i = 0; i < 1000000; ++i) {
    dir.Write("probe.txt", std::to_string(i));
    struct stat st {};
    ASSERT_EQ(::stat(dir.Sub("probe.txt").c_str(), &st), 0);
    if (after(st.st_ctim)) return;
  }
  FAIL() << "the file system's clock did not move";
}

// A list put back at its old size with its old modification time: in
// place, as cp -p and touch -d leave it, or as a new file renamed over it,
// as rsync -t does. Either is seen at the next look, not at the periodic
// read minutes later.
struct Rewrite {
  std::string name;
  bool renamed;
  friend void PrintTo(const Rewrite& r, std::ostream* os) { *os << r.name; }
};

class SameSizeRewrite : public ::testing::TestWithParam<Rewrite> {};

TEST_P(SameSizeRewrite, IsSeenAtTheNextLook) {
  const auto& p = pki();
  const std::string good = crl(p.ca, {.revoked = {{4243, kT0}}});
  // The two lists differ in one serial's last digit; their signatures may
  // differ in length, so one of the same length is made.
  std::string revoking;
  for (int i = 0; i < 64 && revoking.size() != good.size(); ++i) {
    revoking = crl(p.ca, {.revoked = {{4242, kT0}}});
  }
  ASSERT_EQ(revoking.size(), good.size());
  Fixture f;
  f.dir.Write("a.crl", good);
  f.Open();
  ASSERT_EQ(f.Code({&p.leaf, &p.ca}), "");
  ASSERT_FALSE(f.checker->Refresh());

  const std::string path = f.dir.Sub("a.crl");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  awaitChangeClockPast(f.dir, before.st_ctim);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (GetParam().renamed) {
    const std::string temp = f.dir.Sub(".a.crl.tmp");
    f.dir.Write(".a.crl.tmp", revoking);
    ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
  } else {
    f.dir.Write("a.crl", revoking);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  EXPECT_TRUE(f.checker->Refresh());
  EXPECT_EQ(f.Code({&p.leaf, &p.ca}), "revoked");
  EXPECT_FALSE(f.checker->Refresh());
}

INSTANTIATE_TEST_SUITE_P(Folder, SameSizeRewrite,
                         ::testing::Values(Rewrite{"inPlace", false}, Rewrite{"renamedOver", true}),
                         [](const ::testing::TestParamInfo<Rewrite>& i) { return i.param.name; });

TEST(Folder, RunPollsUntilStopped) {
  Fixture f;
  Options o;
  o.Poll = 20ms;
  o.Logf = [](const std::string&) {};
  auto c = New(f.dir.path(), o);
  ASSERT_TRUE(c.ok());
  base::StoppingThread poller([c = *c](const base::StopFlag& stop) { c->Run(stop); });
  auto chain = testsupport::Chain({&pki().leaf, &pki().ca});
  EXPECT_EQ((*c)->Check(chain.get()).As<Refusal>()->Code, "no-list");
  f.Put("a.crl", {.nextUpdate = base::Time::Now().Add(24h)});
  bool seen = false;
  for (int i = 0; i < 250 && !seen; ++i) {
    std::this_thread::sleep_for(10ms);
    seen = !(*c)->Check(chain.get());
  }
  EXPECT_TRUE(seen);
  auto t0 = std::chrono::steady_clock::now();
  poller.RequestStop();
  poller.Join();
  // It ends once asked: the bound is wide for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace crlcheck
