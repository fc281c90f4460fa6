/*
 * Runs the store against a temporary root that each test fills with certificates, sources, hashed
 * copies and a bundle, and checks both the reported plan and change and the files left behind.
 * Some tests also ask whether a leaf still verifies, so that the result is judged by its effect
 * and not only by file names. Expected texts are compared in full, so rewording a message in the
 * store breaks tests here. The failure cases compare the store before and after a deed that stops
 * partway.
 */
#include <algorithm>
#include <cctype>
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

// Takes its argument by value, so the caller's list keeps its order. For results whose order
// follows the directory listing and is not fixed.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Turns "AB:CD" into "ab cd", a spelling the store must accept as the same fingerprint. The cast
// to unsigned char is needed because tolower is undefined for negative values.
std::string lowerSpaced(const std::string& fp) {
  std::string out;
  for (char c : fp) out += c == ':' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(Find, SearchesCopiesThenSources) {
  Root root;
  auto pkg = Make(CA("Package Only"));
  // Written only as a package source, with no hashed copy, so Find has to go past the trust
  // directory to reach it.
  root.Write("usr/local/share/certs/trusted/pkg.pem", pkg.pem);
  auto found = root.store.Find(lowerSpaced(Fingerprint(pkg.cert)));
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->DER(), pkg.cert.DER());

  auto other = Make(CA("Nowhere"));
  // The message quotes the normalised fingerprint, which is why it can be compared with
  // Fingerprint directly.
  EXPECT_EQ(root.store.Find(Fingerprint(other.cert)).error().Text(),
            "no authority with SHA-256 " + Fingerprint(other.cert) + " is in this trust store");
  EXPECT_EQ(root.store.Find("abc").error().Text(),
            "fingerprint: \"abc\" is not a SHA-256 (64 hex digits, colons allowed)");
}

TEST(PlanDistrust, RefusesWhatCannotBeDistrusted) {
  auto corp = Make(CA("Corp Root"));
  auto leaf = Make(testing::Leaf("leaf"), &corp);
  {
    // The installation's own root is refused before anything is read: an
    // unreadable untrusted list does not come first.
    Root root;
    // Inside the root this link points at itself, so following it runs into the link limit. That
    // error is not "does not exist", so the untrusted list counts as unreadable rather than empty.
    fs::create_symlink("/loop", root.Sub("loop"));
    fs::create_symlink("/loop", root.Sub("etc/ssl/untrusted"));
    auto plan =
        root.store.PlanDistrust(corp.cert, {"not a fingerprint", lowerSpaced(Fingerprint(corp.cert))});
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(
        plan.error().Text(),
        "Corp Root is this installation's own root; its own services and every machine that trusts it depend "
        "on it, so it is not distrusted");
    // Position 0 means the message starts with these words. Without the protected fingerprint the
    // same call gets as far as the unreadable list, which shows that the refusal above came
    // earlier.
    EXPECT_EQ(root.store.PlanDistrust(corp.cert, {}).error().Text().find("the untrusted list cannot be read"),
              0u);
  }
  Root root;
  EXPECT_EQ(
      root.store.PlanDistrust(leaf.cert, {}).error().Text(),
      "leaf is neither a certificate authority nor self-signed, so no trust store holds it as an anchor");

  // Only the hashed copy exists here, without a source file; the next case is the reverse. Each
  // alone must be reported as already distrusted.
  std::string copy = root.Copy("etc/ssl/untrusted", corp);
  auto again = root.store.PlanDistrust(corp.cert, {});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrAlreadyDistrusted));
  EXPECT_EQ(again.error().Text(),
            "already distrusted: Corp Root is on the untrusted list already, as " + copy);

  // The copy has to go first, or the check of the untrusted list would answer before the source is
  // looked at.
  fs::remove(root.Sub("etc/ssl/untrusted/" + copy));
  std::string source = "usr/local/share/certs/untrusted/quorvane-untrust-" + UntrustID(corp.cert) + ".pem";
  root.Write(source, corp.pem);
  auto sourceOnly = root.store.PlanDistrust(corp.cert, {});
  ASSERT_FALSE(sourceOnly.ok());
  EXPECT_TRUE(sourceOnly.error().Is(ErrAlreadyDistrusted));
  EXPECT_EQ(sourceOnly.error().Text(),
            "already distrusted: Corp Root is distrusted already (" + root.Sub(source) + ")");
}

// A base anchor distrusted stops verifying, trusted again verifies, and the
// installation's own root cannot be distrusted at all.
TEST(Distrust, StopsAndRestoresTrustAsOpenSSLSeesIt) {
  Root root;
  auto base = Make(CA("Base Root"));
  auto leaf = Make(testing::Leaf("www.example"), &base);
  auto own = Make(CA("Installation Root"));
  // Regular copies, so that the openssl command reads them inside the root.
  root.Base("base.pem", base, false);
  std::string copy = root.Copy("etc/ssl/certs", base);
  root.Base("own.pem", own, false);
  root.Copy("etc/ssl/certs", own);
  root.SetBundle(base.pem + own.pem, 0644);
  // Shows that the leaf verifies at the start, so that the failure after distrusting means
  // something.
  ASSERT_TRUE(root.Verifies(leaf));

  auto refused = root.store.Distrust(own.cert, {Fingerprint(own.cert)}, Unread());
  EXPECT_TRUE(refused.err);
  // Pins the encoded form as well: lists with nothing in them are written as [] and not left out.
  EXPECT_EQ(*jsonio::Encode(refused.change),
            R"({"written":[],"removed":[],"renamed":[],"bundle_changed":false})");
  EXPECT_EQ(root.Bundle(), base.pem + own.pem);

  auto done = root.store.Distrust(base.cert, {Fingerprint(own.cert)}, Unread());
  ASSERT_FALSE(done.err) << done.err.Text();
  EXPECT_EQ(done.plan.Copy, copy);
  EXPECT_TRUE(done.plan.InBundle);
  // The anchor came from the base directory and not from an add by the agent, so there is no added
  // source to remove.
  EXPECT_EQ(done.plan.AddedAs, "");
  std::string id = UntrustID(base.cert);
  std::string hash = root.Hash(base);
  EXPECT_EQ(done.change.Removed, (std::vector<std::string>{root.Sub("etc/ssl/certs/" + copy)}));
  // The order is fixed: the source is written first and the hashed copy second.
  EXPECT_EQ(
      done.change.Written,
      (std::vector<std::string>{root.Sub("usr/local/share/certs/untrusted/quorvane-untrust-" + id + ".pem"),
                                root.Sub("etc/ssl/untrusted/" + hash + ".0")}));
  EXPECT_TRUE(done.change.BundleChanged);
  EXPECT_EQ(root.Bundle(), own.pem);
  EXPECT_EQ(root.Mode("etc/ssl/untrusted/" + hash + ".0"), 0444u);
  EXPECT_FALSE(root.Verifies(leaf));
  // The base source stays: it is the untrust source that keeps it out.
  EXPECT_TRUE(root.Exists("usr/share/certs/trusted/base.pem"));

  auto back = root.store.Undistrust(Fingerprint(base.cert), Unread());
  ASSERT_FALSE(back.err) << back.err.Text();
  EXPECT_TRUE(back.plan.Retrust);
  // The base source was never removed, so it is what allows trust to come back.
  EXPECT_EQ(back.plan.Source, "base");
  EXPECT_EQ(back.change.Removed,
            (std::vector<std::string>{
                root.Sub("etc/ssl/untrusted/" + hash + ".0"),
                root.Sub("usr/local/share/certs/untrusted/quorvane-untrust-" + id + ".pem")}));
  EXPECT_EQ(back.change.Written, (std::vector<std::string>{root.Sub("etc/ssl/certs/" + hash + ".0")}));
  EXPECT_TRUE(back.change.BundleChanged);
  // The block is appended, so the two anchors have changed places since the start.
  EXPECT_EQ(root.Bundle(), own.pem + base.pem);
  EXPECT_TRUE(root.Verifies(leaf));
  EXPECT_TRUE(root.Leftovers().empty());
}

TEST(Distrust, TakesAnAddedAnchorAndWhatTrustedItAway) {
  Root root;
  auto corp = Make(CA("Corp Root"));
  // Same subject but a different certificate, so both share one subject hash and differ only in
  // the number after the dot.
  auto twin = Make(CA("Corp Root"));
  ASSERT_TRUE(root.store.Add("corp", corp.cert, base::Time::Now(), Unread()).ok());
  std::string hash = root.Hash(corp);
  root.Write("etc/ssl/certs/" + hash + ".1", twin.pem);

  auto done = root.store.Distrust(corp.cert, {}, Unread());
  ASSERT_FALSE(done.err) << done.err.Text();
  EXPECT_EQ(done.plan.AddedAs, "corp");
  std::string dir = root.Sub("etc/ssl/certs/") + hash;
  EXPECT_EQ(done.change.Removed, (std::vector<std::string>{
                                     dir + ".0", root.Sub("usr/local/share/certs/quorvane-trust-corp.pem")}));
  // OpenSSL tries .0, .1 and so on and stops at the first number missing. With .0 gone, the twin
  // at .1 would no longer be found unless it moved down.
  EXPECT_EQ(done.change.Renamed, (std::vector<std::string>{dir + ".1 -> " + dir + ".0"}));
  EXPECT_FALSE(*root.store.Trusts(corp.cert));

  // Only the agent's own add had trusted it: trusting again leaves it
  // neither trusted nor distrusted.
  auto back = root.store.Undistrust(Fingerprint(corp.cert), Unread());
  ASSERT_FALSE(back.err) << back.err.Text();
  // Distrusting removed the agent's added source, and no other source offers this certificate.
  EXPECT_FALSE(back.plan.Retrust);
  EXPECT_TRUE(back.change.Written.empty());
  EXPECT_FALSE(*root.store.Trusts(corp.cert));
  EXPECT_TRUE(root.Entries("etc/ssl/untrusted").empty());

  // Distrusting what nothing trusts writes only the two distrust files.
  auto stranger = Make(CA("Stranger"));
  auto quiet = root.store.Distrust(stranger.cert, {}, Unread());
  ASSERT_FALSE(quiet.err) << quiet.err.Text();
  // These are the untrust source and the hashed copy in the untrusted directory.
  EXPECT_EQ(quiet.change.Written.size(), 2u);
  EXPECT_TRUE(quiet.change.Removed.empty());
  EXPECT_FALSE(quiet.change.BundleChanged);
}

TEST(Undistrust, OnlyWhatWasDistrustedHere) {
  Root root;
  auto corp = Make(CA("Corp Root"));
  auto other = Make(CA("Other Root"));
  std::string fp = Fingerprint(corp.cert);
  EXPECT_EQ(
      root.store.PlanUndistrust(fp).error().Text(),
      "no authority with SHA-256 " + fp + " was distrusted here; only those can be trusted again this way");
  std::string source = "usr/local/share/certs/untrusted/quorvane-untrust-" + UntrustID(corp.cert) + ".pem";
  // The right certificate is in the file, but a second one stands beside it. Removing the file
  // would end the distrust of both, so it must be refused and left alone.
  root.Write(source, corp.pem + other.pem);
  auto two = root.store.Undistrust(lowerSpaced(fp), Unread());
  EXPECT_EQ(two.err.Text(), root.Sub(source) + " does not hold exactly the authority with SHA-256 " + fp +
                                "; it is not changed here");
  EXPECT_TRUE(root.Exists(source));
}

// Every trusted copy goes, not only the first: a duplicate left behind would
// keep the certificate trusted.
TEST(Distrust, RemovesEveryTrustedCopy) {
  Root root;
  auto corp = Make(CA("Corp Root"));
  auto leaf = Make(testing::Leaf("www.corp.example"), &corp);
  auto twin = Make(CA("Corp Root"));
  std::string hash = root.Hash(corp);
  // The twin sits between two copies of the same certificate, so the removal leaves gaps on both
  // sides: .0 and .2 go, and .1 becomes .0.
  root.Write("etc/ssl/certs/" + hash + ".0", corp.pem, 0444);
  root.Write("etc/ssl/certs/" + hash + ".1", twin.pem, 0444);
  root.Write("etc/ssl/certs/" + hash + ".2", corp.pem, 0444);
  ASSERT_TRUE(root.Verifies(leaf));

  auto done = root.store.Distrust(corp.cert, {}, Unread());
  ASSERT_FALSE(done.err) << done.err.Text();
  std::string dir = root.Sub("etc/ssl/certs/") + hash;
  // Sorted because the order in which the two copies are removed is not part of what is promised.
  EXPECT_EQ(sorted(done.change.Removed), (std::vector<std::string>{dir + ".0", dir + ".2"}));
  EXPECT_EQ(done.change.Renamed, (std::vector<std::string>{dir + ".1 -> " + dir + ".0"}));
  EXPECT_EQ(root.Entries("etc/ssl/certs"), (std::vector<std::string>{hash + ".0"}));
  // The content is read as well, since the name .0 belonged to the distrusted certificate before.
  EXPECT_EQ(root.Read("etc/ssl/certs/" + hash + ".0"), twin.pem);
  EXPECT_FALSE(root.Verifies(leaf));
  EXPECT_TRUE(root.Leftovers().empty());
}

// A step that fails after the copies were taken puts every one of them, the
// renumbered neighbour, the bundle and the added source back.
TEST(Distrust, PutsEveryCopyBackWhenALateStepFails) {
  // The untrusted directory is a link to nothing, which planning takes for a missing directory and
  // so for an empty list. The failure therefore comes only when the hashed copy is to be placed,
  // the last step, with everything before it already done and needing to be put back.
  Root root;
  auto corp = Make(CA("Corp Root"));
  auto twin = Make(CA("Corp Root"));
  ASSERT_TRUE(root.store.Add("corp", corp.cert, base::Time::Now(), Unread()).ok());
  std::string hash = root.Hash(corp);
  root.Write("etc/ssl/certs/" + hash + ".1", twin.pem, 0444);
  root.Write("etc/ssl/certs/" + hash + ".2", corp.pem, 0444);
  // The comment line and the unusual mode would be lost if the bundle were rebuilt from its
  // certificates instead of being restored as it was.
  root.SetBundle("# mine\n" + corp.pem + twin.pem, 0640);
  // Where the untrusted directory must be stands a link to nothing.
  fs::create_symlink("/nowhere", root.Sub("etc/ssl/untrusted"));
  std::map<std::string, std::string> before;
  // Names and contents are both kept, so a copy that came back under the wrong number would show.
  for (const auto& e : root.Entries("etc/ssl/certs")) before[e] = root.Read("etc/ssl/certs/" + e);
  const std::string bundle = root.Bundle();

  auto failed = root.store.Distrust(corp.cert, {}, Unread());
  ASSERT_TRUE(failed.err);
  // The plan names the first copy the directory gives.
  EXPECT_TRUE(failed.plan.Copy == hash + ".0" || failed.plan.Copy == hash + ".2") << failed.plan.Copy;
  // After a failure the change must report nothing, as nothing remains changed, while the plan is
  // still filled in.
  EXPECT_TRUE(failed.change.Removed.empty() && failed.change.Written.empty() && !failed.change.BundleChanged);
  std::map<std::string, std::string> after;
  for (const auto& e : root.Entries("etc/ssl/certs")) after[e] = root.Read("etc/ssl/certs/" + e);
  EXPECT_EQ(after, before);
  EXPECT_EQ(root.Bundle(), bundle);
  EXPECT_EQ(root.Mode("etc/ssl/cert.pem"), 0640u);
  EXPECT_TRUE(root.Exists("usr/local/share/certs/quorvane-trust-corp.pem"));
  // The source had already been written when the last step failed, so it has to be taken away
  // again.
  EXPECT_TRUE(root.Entries("usr/local/share/certs/untrusted").empty());
  EXPECT_TRUE(root.Leftovers().empty());
}

}  // namespace
}  // namespace truststore
