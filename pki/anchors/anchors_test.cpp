/*
 * Runs the anchor listing against a trust store built in a temporary directory. The fixture lays
 * out an empty bundle and a certificate directory; the tests mint self-signed authorities, place
 * them under their subject hash and compare what List gives with the store's own reading. Because
 * a listing is kept per reading, the caching test has to age the files before it counts
 * descriptions. The refusal test changes the store itself and checks that its errors are
 * recognised through the aliases.
 */
#include "pki/anchors/anchors.h"

#include <chrono>
#include <ctime>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/truststore/cert.h"
#include "internal/jsonio/encode.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "pki/sign.h"
#include "testsupport/tempdir.h"

namespace anchors {
namespace {

using std::chrono::hours;

// A self-signed authority named cn, valid from notBefore to notAfter.
pki::Cert makeCA(const std::string& cn, base::Time notBefore, base::Time notAfter) {
  auto key = pki::newECKey("P-256");
  pki::CertTemplate t;
  t.Subject.CommonName = cn;
  t.NotBefore = notBefore;
  t.NotAfter = notAfter;
  t.KeyUsage = pki::kCertSign | pki::kCRLSign;
  t.BasicConstraintsValid = true;
  t.IsCA = true;
  // An empty parent, with the same key given as the one certified and the one signing, makes the
  // certificate self-signed.
  auto c = pki::sign({}, t, pki::Cert(), *key, *key);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return *c;
}

// A trust store under a temporary root holding hash-named copies.
class AnchorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Mkdir("etc/ssl/certs");
    root.Write("etc/ssl/cert.pem", "");
    store = truststore::Store{root.path(), "/usr/local"};
  }

  // Places a trusted copy of c; gives its file name.
  std::string trust(const pki::Cert& c) {
    auto tc = truststore::Certificate::FromDER(c.DER());
    EXPECT_TRUE(tc.ok());
    auto hash = truststore::SubjectHash(tc->RawSubject());
    EXPECT_TRUE(hash.ok());
    // Two authorities with the same subject would get the same file name, so the tests give each
    // one its own common name.
    const std::string file = *hash + ".0";
    root.Write("etc/ssl/certs/" + file, pki::CertPEM({c}), 0444);
    return file;
  }

  testsupport::TempDir root;
  truststore::Store store;
  // Taken once per test, so validity dates and expected days left are counted from the same
  // instant however slowly the test runs.
  base::Time now = base::Time::Now();
};

// Sets every time under the root back an hour, so the trust store keeps its
// snapshot instead of reading files too recent to be judged unchanged.
void ageAll(const std::string& root) { testsupport::AgeTree(root, {::time(nullptr) - 3600, 0}); }

TEST_F(AnchorsTest, UnchangedStoreIsDescribedOnceWithDaysLeftAtEachCall) {
  pki::Cert first = makeCA("First Root", now.Add(-hours(1)), now.Add(hours(24 * 100)));
  trust(first);
  // Comes after the write and before the first List. A fresh reading is a new object, and Of keeps
  // its listing by that object, so a re-read between the two calls would describe everything
  // again.
  ageAll(root.path());

  auto a = List(store, now);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  // The counter belongs to the whole process and other tests move it too, so only the difference
  // from here means anything.
  const uint64_t described = Descriptions();
  auto b = List(store, now.Add(hours(24 * 10)));
  ASSERT_TRUE(b.ok());
  // No second description, so no parse and no signature check; only the
  // days left follow the time asked about.
  EXPECT_EQ(Descriptions(), described);
  ASSERT_EQ(b->Trusted.size(), 1u);
  // Certificate times hold whole seconds, so an end 100 days off loses its fraction and falls just
  // short: 99 whole days remain. Ten days later it is 89.
  EXPECT_EQ(a->Trusted[0].Certificate.DaysLeft, 99);
  EXPECT_EQ(b->Trusted[0].Certificate.DaysLeft, 89);
  // Byte for byte what describing the store afresh gives.
  auto fresh = store.List();
  ASSERT_TRUE(fresh.ok());
  // Both sides use the later time: described at now, the fresh copy would say 99 days and not 89.
  EXPECT_EQ(*jsonio::Encode(b->Trusted), *jsonio::Encode(Describe(fresh->Trusted, now.Add(hours(24 * 10)))));

  // A copy written by another process shows on the next call.
  pki::Cert second = makeCA("Second Root", now.Add(-hours(1)), now.Add(hours(24 * 50)));
  trust(second);
  ageAll(root.path());
  auto c = List(store, now);
  ASSERT_TRUE(c.ok());
  // Exactly one more: the new file makes a new reading, and that is described as a whole, First
  // Root included.
  EXPECT_EQ(Descriptions(), described + 1);
  EXPECT_EQ(c->Trusted.size(), 2u);
}

TEST_F(AnchorsTest, ListDescribesEveryAnchorEvenExpiredOnes) {
  pki::Cert live = makeCA("Live Root", now.Add(-hours(1)), now.Add(hours(24 * 100)));
  // Ended 839 hours before now, which is 34.96 days. The expected -35 shows that days left round
  // down, not toward zero.
  pki::Cert expired = makeCA("Expired Root", now.Add(-hours(24 * 400)), now.Add(-hours(24 * 35) + hours(1)));
  const std::string liveFile = trust(live);
  const std::string expiredFile = trust(expired);

  auto l = List(store, now);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  ASSERT_EQ(l->Trusted.size(), 2u);
  EXPECT_TRUE(l->Untrusted.empty());
  // A list with nothing in it must be encoded as an empty array, not as null.
  EXPECT_EQ(*jsonio::Encode(l->Untrusted), "[]");
  // Entries are told apart by common name, so the test does not depend on which one the store
  // lists first.
  for (const auto& a : l->Trusted) {
    EXPECT_EQ(a.Source, "unknown");
    EXPECT_EQ(a.Name, "");
    if (a.Certificate.CommonName == "Live Root") {
      EXPECT_EQ(a.File, liveFile);
      EXPECT_EQ(a.Certificate.DaysLeft, 99);
      EXPECT_EQ(a.Certificate.SHA256, pki::Fingerprint(live));
    } else {
      EXPECT_EQ(a.Certificate.CommonName, "Expired Root");
      EXPECT_EQ(a.File, expiredFile);
      EXPECT_EQ(a.Certificate.DaysLeft, -35);
      EXPECT_TRUE(a.Certificate.SelfSigned);
    }
  }
  // Checking both ends of the text fixes the order of the outer fields and shows that an empty
  // name is still written.
  const std::string json = *jsonio::Encode(l->Trusted[0]);
  EXPECT_TRUE(json.starts_with("{\"certificate\":{\"subject\":")) << json;
  EXPECT_TRUE(
      json.ends_with(",\"file\":\"" + l->Trusted[0].File + "\",\"source\":\"unknown\",\"name\":\"\"}"))
      << json;

  EXPECT_EQ(*jsonio::Encode(Describe({}, now)), "[]");
  auto again = store.List();
  ASSERT_TRUE(again.ok());
  auto described = Describe(again->Trusted, now);
  ASSERT_EQ(described.size(), again->Trusted.size());
  // Order matters beyond looks: the days left are refreshed by position, so a swapped entry would
  // get another certificate's end date.
  for (size_t i = 0; i < described.size(); ++i) EXPECT_EQ(described[i].File, again->Trusted[i].File);
}

TEST_F(AnchorsTest, ListingErrorPassesThrough) {
  truststore::Store missing{root.Sub("nothing"), "/usr/local"};
  auto want = missing.List();
  ASSERT_FALSE(want.ok());
  auto got = List(missing, now);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), want.error().Text());
}

TEST_F(AnchorsTest, TrustStoreRefusalsAreKnownByTheirAliases) {
  // The very same values, not copies of them.
  EXPECT_EQ(&ErrAlreadyTrusted, &truststore::ErrAlreadyTrusted);
  EXPECT_EQ(&ErrAlreadyDistrusted, &truststore::ErrAlreadyDistrusted);
  // If the two matched each other, the checks below would pass for either refusal.
  EXPECT_FALSE(ErrAlreadyTrusted.Is(ErrAlreadyDistrusted));

  pki::Cert ca = makeCA("Corp Root", now.Add(-hours(1)), now.Add(hours(24 * 100)));
  auto cert = truststore::Certificate::FromDER(ca.DER());
  ASSERT_TRUE(cert.ok());
  trust(ca);
  base::Made made;
  auto first = store.Distrust(*cert, {}, made);
  ASSERT_TRUE(first.err.ok()) << first.err.Text();
  auto second = store.Distrust(*cert, {}, made);
  ASSERT_FALSE(second.err.ok());
  EXPECT_TRUE(second.err.Is(ErrAlreadyDistrusted)) << second.err.Text();
  EXPECT_FALSE(second.err.Is(ErrAlreadyTrusted));

  auto l = List(store, now);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  ASSERT_EQ(l->Untrusted.size(), 1u);
  EXPECT_EQ(l->Untrusted[0].Certificate.CommonName, "Corp Root");

  pki::Cert other = makeCA("Other Root", now.Add(-hours(1)), now.Add(hours(24 * 100)));
  auto otherCert = truststore::Certificate::FromDER(other.DER());
  trust(other);
  // A copy placed straight in the directory already counts as trusted, though it was never given a
  // name, so adding the same certificate under one is refused.
  auto added = store.Add("other-root", *otherCert, now, made);
  ASSERT_FALSE(added.ok());
  EXPECT_TRUE(added.error().Is(ErrAlreadyTrusted)) << added.error().Text();
}

}  // namespace
}  // namespace anchors
