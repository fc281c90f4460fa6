/*
 * Checks what a store reports from its files: the origin of each anchor, the next free number,
 * whether one exact certificate is trusted, and the pool used to verify chains. Anchors are listed
 * from the hash-named copies while origins come from the source files, so the tests place the two
 * separately and can leave either out. The expected file names are taken from the helpers, as they
 * depend on the subject hash of the certificates made for the test.
 */
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "host/truststore/ops.h"
#include "host/truststore/testing/certs.h"
#include "internal/jsonio/encode.h"

namespace truststore {
namespace {

namespace fs = std::filesystem;
using testing::CA;
using testing::Make;
using testing::Root;
using testing::Unread;

// file -> "source/name", for comparing listings whatever the directory order.
std::map<std::string, std::string> origins(const std::vector<Anchor>& anchors) {
  std::map<std::string, std::string> out;
  // The common name is part of the key because one file may hold several certificates. An anchor
  // without a name ends in a bare slash, as in "base/".
  for (const auto& a : anchors) out[a.File + " " + a.Cert.CommonName()] = a.Source + "/" + a.Name;
  return out;
}

TEST(List, NamesWhereEachAnchorComesFrom) {
  Root root;
  auto base = Make(CA("Base Root"));
  auto both = Make(CA("Shipped Twice"));
  auto pkg = Make(CA("Package Root"));
  auto stray = Make(CA("Stray Root"));
  auto mine = Make(CA("Corp Root"));
  auto ownedToo = Make(CA("Base And Ours"));

  std::string baseCopy = root.Base("base.pem", base);
  std::string bothCopy = root.Base("both.pem", both);
  // The same certificate is shipped a second time here, and the expected origin is still the base
  // one.
  root.Write("usr/local/share/certs/trusted/both.pem", both.pem, 0444);
  root.Write("usr/local/share/certs/pkg.pem", pkg.pem, 0444);
  std::string pkgCopy = root.Copy("etc/ssl/certs", pkg);
  // No source file goes with this copy, so its origin must be "unknown".
  std::string strayCopy = root.Copy("etc/ssl/certs", stray);
  std::string ownedCopy = root.Base("owned.pem", ownedToo);
  // The reverse of the case above: a source of the agent's own replaces the base origin, although
  // base directories are indexed earlier.
  root.Write("usr/local/share/certs/quorvane-trust-also-ours.pem", ownedToo.pem, 0444);
  auto added = root.store.Add("corp-root", mine.cert, base::Time::Now(), Unread());
  ASSERT_TRUE(added.ok()) << added.error().Text();
  std::string mineCopy = root.Hash(mine) + ".0";
  // Names that are no copies are passed over.
  for (std::string junk : {"abcd1234", "ABCD1234.0", "abcd1234.0.pem", "abcd12345.0", "README"}) {
    // Each file holds a good certificate, so only its name can keep it out: no number, capital
    // letters, something after the number, nine digits, or no hash at all.
    root.Write("etc/ssl/certs/" + junk, stray.pem);
  }

  auto listing = root.store.List();
  ASSERT_TRUE(listing.ok()) << listing.error().Text();
  std::map<std::string, std::string> want = {
      {baseCopy + " Base Root", "base/"},
      {bothCopy + " Shipped Twice", "base/"},
      {pkgCopy + " Package Root", "package/"},
      {strayCopy + " Stray Root", "unknown/"},
      {ownedCopy + " Base And Ours", "quorvane/also-ours"},
      {mineCopy + " Corp Root", "quorvane/corp-root"},
  };
  EXPECT_EQ(origins(listing->Trusted), want);
  // No untrusted directory: an empty list, not a failure.
  EXPECT_TRUE(listing->Untrusted.empty());
  EXPECT_EQ(*jsonio::Encode(listing->Untrusted), "[]");
  for (const auto& a : listing->Trusted) {
    if (a.Name != "corp-root") continue;
    // Only file, source and name are encoded; the certificate itself does not appear.
    EXPECT_EQ(*jsonio::Encode(a),
              "{\"file\":\"" + mineCopy + "\",\"source\":\"quorvane\",\"name\":\"corp-root\"}");
  }
}

TEST(List, ShowsDistrustedAnchorsWithTheirOrigin) {
  Root root;
  auto shipped = Make(CA("Shipped Root"));
  auto mine = Make(CA("Distrusted Here"));
  auto untrustedBase = Make(CA("Base Says Untrusted"));
  root.Write("usr/share/certs/trusted/shipped.pem", shipped.pem, 0444);
  root.Write("usr/share/certs/untrusted/u.pem", untrustedBase.pem, 0444);
  std::string id = UntrustID(mine.cert);
  // The file name carries the id, and the listing has to give the same id back as the anchor's
  // name.
  root.Write("usr/local/share/certs/untrusted/quorvane-untrust-" + id + ".pem", mine.pem, 0444);
  // Only a trusted source holds this certificate. Its "base/" below therefore comes from the
  // trusted index, which untrustIndex uses to fill its gaps.
  std::string a = root.Copy("etc/ssl/untrusted", shipped);
  std::string b = root.Copy("etc/ssl/untrusted", mine);
  std::string c = root.Copy("etc/ssl/untrusted", untrustedBase);
  // One file with two certificates lists twice under one name.
  root.Write("etc/ssl/certs/0badc0de.0", shipped.pem + mine.pem);

  auto listing = root.store.List();
  ASSERT_TRUE(listing.ok()) << listing.error().Text();
  std::map<std::string, std::string> want = {
      {a + " Shipped Root", "base/"},
      {b + " Distrusted Here", "quorvane/" + id},
      {c + " Base Says Untrusted", "base/"},
  };
  EXPECT_EQ(origins(listing->Untrusted), want);
  ASSERT_EQ(listing->Trusted.size(), 2u);
  // Both anchors carry the same file name, so File alone does not identify an anchor.
  EXPECT_EQ(listing->Trusted[0].File, "0badc0de.0");
  EXPECT_EQ(listing->Trusted[1].File, "0badc0de.0");
}

TEST(List, NeedsTheTrustDirectory) {
  Root root;
  auto empty = root.store.List();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*jsonio::Encode(empty->Trusted), "[]");
  // An empty trust directory is a valid store with nothing in it; a missing one is an error. This
  // call removes a directory only while it is empty, so nothing may be copied into it before.
  fs::remove(root.Sub("etc/ssl/certs"));
  EXPECT_TRUE(isNotExist(root.store.List().error()));
  EXPECT_TRUE(isNotExist(root.store.Pool().error()));
}

TEST(NextFree, TakesTheLowestFreeNumber) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    uint64_t want;
  };
  // Leading zeros do not make a new number: 001 is 1 and 007 is 7, so after 0 and 1 the answer is
  // 2. In the last case only abcd1234.0 counts, which leaves 1.
  std::vector<Case> cases = {
      {"none", {}, 0},
      {"gap", {"abcd1234.0", "abcd1234.1", "abcd1234.3"}, 2},
      {"from_one", {"abcd1234.1", "abcd1234.2"}, 0},
      {"leading_zeros", {"abcd1234.0", "abcd1234.001", "abcd1234.007"}, 2},
      {"other_hash_and_junk", {"abcd1234.0", "abcd1235.1", "abcd1234.1.pem", "ABCD1234.1", "abcd1234"}, 1},
  };
  for (const auto& c : cases) {
    Root root;
    // The content is no certificate, since numbering looks at names only.
    for (const auto& e : c.entries) root.Write("etc/ssl/certs/" + e, "x");
    auto h = RootDir::Open(root.path());
    ASSERT_TRUE(h.ok());
    auto n = nextFree(*h, kTrustDir, "abcd1234");
    ASSERT_TRUE(n.ok()) << c.name;
    EXPECT_EQ(*n, c.want) << c.name;
  }
}

TEST(Trusts, WantsTheSameCertificateNotTheSameName) {
  Root root;
  auto ca = Make(CA("Same Name"));
  auto twin = Make(CA("Same Name"));
  // The test depends on this: with different hashes the twin's file would never be opened, and the
  // first answer would be false without any comparison of certificates.
  ASSERT_EQ(root.Hash(ca), root.Hash(twin));
  root.Copy("etc/ssl/certs", twin);
  EXPECT_FALSE(*root.store.Trusts(ca.cert));
  root.Copy("etc/ssl/certs", ca);
  EXPECT_TRUE(*root.store.Trusts(ca.cert));

  // A copy of its hash that cannot be read stops the answer; another hash's
  // broken link does not matter.
  Root broken;
  // Nothing exists at /nowhere inside the root, so reading through the link fails.
  fs::create_symlink("/nowhere", broken.Sub("etc/ssl/certs/00000000.0"));
  EXPECT_FALSE(*broken.store.Trusts(ca.cert));
  fs::create_symlink("/nowhere", broken.Sub("etc/ssl/certs/" + broken.Hash(ca) + ".0"));
  auto got = broken.store.Trusts(ca.cert);
  ASSERT_FALSE(got.ok());
  // The message begins with the path inside the root, not with the temporary directory's own path.
  EXPECT_EQ(got.error().Text().find("/etc/ssl/certs/" + broken.Hash(ca) + ".0 cannot be read: "), 0u);
}

TEST(Pool, VerifiesChainsToTrustedCopies) {
  Root root;
  auto ca = Make(CA("Pool Root"));
  auto leaf = Make(testing::Leaf("leaf"), &ca);
  // The pool is built anew on each call, so the second call sees the copy added in between.
  auto verifies = [&] {
    auto pool = root.store.Pool();
    if (!pool.ok()) return false;
    ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    // No further certificates are passed along, so the leaf's issuer can only be found in the
    // pool.
    X509_STORE_CTX_init(ctx.get(), pool->get(), leaf.cert.get(), nullptr);
    return X509_verify_cert(ctx.get()) == 1;
  };
  EXPECT_FALSE(verifies());
  root.Base("pool.pem", ca);
  EXPECT_TRUE(verifies());
}

}  // namespace
}  // namespace truststore
