/*
 * Runs adds and removals against a throwaway root directory and then inspects the files left
 * behind: names, modes, contents and the bundle's bytes. Most tests make certificates on the spot,
 * put the root in a chosen state, call the store and compare the reported Change with what is on
 * disk. Refused and failed changes are held to a stricter rule, that the store looks as it did
 * before. The write failure is provoked with a process-wide file size limit, so that limit must be
 * lifted again before other files are written or programs started.
 */
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/truststore/ops.h"
#include "host/truststore/testing/certs.h"
#include "internal/base/text.h"
#include "testsupport/programs.h"

namespace truststore {
namespace {

namespace fs = std::filesystem;
using testing::CA;
using testing::Make;
using testing::Root;
using testing::Unread;

// Writes past n bytes fail (EFBIG) while the object lives.
class FileSizeLimit {
 public:
  // Lowers the soft limit and leaves the hard one alone, because an unprivileged process could not
  // raise a hard limit again.
  explicit FileSizeLimit(rlim_t n) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Starts from the old values so that rlim_max is passed back unchanged.
    struct rlimit r = old_;
    r.rlim_cur = n;
    ::setrlimit(RLIMIT_FSIZE, &r);
    // By default SIGXFSZ ends the process; with it ignored, the write returns EFBIG and the code
    // under test can handle it.
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  // The limit goes back before the signal handler, so no write can meet the low limit with the
  // default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }

 private:
  struct rlimit old_ {};
  void (*oldSignal_)(int) = nullptr;
};

// Counts what bundleBlocks recognises, so PEM blocks of other types are left out.
size_t blocks(const std::string& bundle) { return bundleBlocks(bundle).size(); }

TEST(CheckName, AllowsOnlyPlainNames) {
  // Covers the shortest name, a leading digit, each allowed punctuation mark and the full 63
  // characters.
  for (const std::string& ok :
       std::vector<std::string>{"a", "0", "corp-root.2024_v1", std::string(63, 'n')}) {
    EXPECT_FALSE(CheckName(ok)) << ok;
  }
  EXPECT_EQ(CheckName("").Text(), "name: give the authority a name");
  // Each entry breaks one rule: the first character, upper case, a slash, a double dot, a space,
  // and one character over the limit.
  for (const std::string& bad :
       std::vector<std::string>{"-a", ".a", "_a", "Corp", "a/b", "a..b", "a b", std::string(64, 'n')}) {
    EXPECT_EQ(CheckName(bad).Text(),
              "name: " + base::QuoteN(bad, 80) +
                  " is not a name; use at most 63 lower-case letters, digits, dot, underscore and hyphen")
        << bad;
  }
}

// The whole road of an authority added under a name: openssl finds it, the
// bundle gains it, and removing it puts the store back.
TEST(Add, TrustsTheAuthorityWhereOpenSSLLooks) {
  Root root;
  auto corp = Make(CA("Corp Root"));
  // Issued by corp, so whether it verifies shows whether corp is trusted.
  auto leaf = Make(testing::Leaf("www.corp.example"), &corp);
  auto base = Make(CA("Base Root"));
  root.Base("base.pem", base);
  // 0640 is an unusual mode for a bundle, so a rewrite that fell back to a default would show up.
  root.SetBundle("# bundle\n" + base.pem, 0640);
  const std::string before = root.Bundle();
  // Without this the check after the add would prove nothing.
  ASSERT_FALSE(root.Verifies(leaf));

  // Declared outside the block so it outlives the umask change, and starts as an error so that a
  // skipped add could not pass.
  base::Result<Change> change = base::Error::New("not run");
  {
    struct Mask {
      // A umask of 077 would turn 0444 into 0400 and 0755 into 0700, so the modes expected below
      // hold only if the store sets them regardless of the umask.
      mode_t old = ::umask(077);
      ~Mask() { ::umask(old); }
    } mask;
    change = root.store.Add("corp-root", corp.cert, base::Time::Now(), Unread());
  }
  ASSERT_TRUE(change.ok()) << change.error().Text();
  std::string hash = root.Hash(corp);
  std::string source = "usr/local/share/certs/quorvane-trust-corp-root.pem";
  EXPECT_EQ(change->Written,
            (std::vector<std::string>{root.Sub(source), root.Sub("etc/ssl/certs/" + hash + ".0")}));
  EXPECT_TRUE(change->Removed.empty());
  EXPECT_TRUE(change->BundleChanged);
  EXPECT_EQ(root.Mode(source), 0444u);
  EXPECT_EQ(root.Mode("etc/ssl/certs/" + hash + ".0"), 0444u);
  EXPECT_EQ(root.Mode("usr/local/share/certs"), 0755u);
  EXPECT_EQ(root.Mode("etc/ssl/cert.pem"), 0640u);
  // The old bundle ends in a line break, so the new block follows with nothing in between.
  EXPECT_EQ(root.Bundle(), before + corp.pem);
  EXPECT_EQ(blocks(root.Bundle()), blocks(before) + 1);
  EXPECT_TRUE(root.Verifies(leaf));
  EXPECT_TRUE(root.Leftovers().empty());

  auto managed = root.store.Managed("corp-root");
  ASSERT_TRUE(managed.ok()) << managed.error().Text();
  EXPECT_EQ(managed->DER(), corp.cert.DER());

  auto removed = root.store.Remove("corp-root", Unread());
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  // The copy comes before the source, as Remove sets the source aside last.
  EXPECT_EQ(removed->Removed,
            (std::vector<std::string>{root.Sub("etc/ssl/certs/" + hash + ".0"), root.Sub(source)}));
  EXPECT_TRUE(removed->BundleChanged);
  EXPECT_EQ(root.Bundle(), before);
  EXPECT_EQ(root.Mode("etc/ssl/cert.pem"), 0640u);
  EXPECT_FALSE(root.Exists(source));
  EXPECT_FALSE(root.Verifies(leaf));
  EXPECT_TRUE(root.Leftovers().empty());
}

// Every case must be refused by CheckAdd and by Add with the same text, and must leave the trust
// directory as it was.
TEST(Add, RefusesWhatMustNotBeTrusted) {
  auto now = base::Time::Now();
  auto corp = Make(CA("Corp Root"));
  // setup prepares a fresh root before the certificate is offered. Only the start of the message
  // is compared, because some endings hold a file name or a system error.
  struct Case {
    std::string name;
    std::function<void(Root&)> setup;
    Certificate cert;
    std::string want;  // the start of the refusal
  };
  auto expired = testing::CA("Old Root");
  // Valid from three days ago until yesterday, so the end date is the sole reason to refuse it.
  expired.notBeforeSecs = -3 * 86400;
  expired.notAfterSecs = -86400;
  auto weak = testing::CA("Weak Root");
  weak.key = testing::KeyKind::RSA;
  weak.rsaBits = 1024;
  auto oldRoot = Make(expired);
  std::vector<Case> cases = {
      {"name_taken",
       [&](Root& r) { r.Write("usr/local/share/certs/quorvane-trust-corp-root.pem", "another"); }, corp.cert,
       "an authority named corp-root was already added; remove it first or choose another name"},
      {"base_trusts_it", [&](Root& r) { r.Base("corp.pem", corp); }, corp.cert,
       "already trusted: Corp Root is trusted already, as "},
      {"leaf", [](Root&) {}, Make(testing::Leaf("leaf"), &corp).cert,
       "leaf is neither a certificate authority nor self-signed; trust the authority that issued it instead"},
      {"expired", [](Root&) {}, oldRoot.cert,
       "Old Root expired on " + base::FormatRFC3339(oldRoot.cert.NotAfter())},
      {"weak_key", [](Root&) {}, Make(weak).cert,
       "an RSA key of 1024 bits is too short; 2048 bits is the least accepted"},
      {"distrusted", [&](Root& r) { r.Copy("etc/ssl/untrusted", corp); }, corp.cert,
       "Corp Root is in the untrusted list ("},
      {"bundle_link",
       [](Root& r) { fs::create_symlink("/etc/ssl/elsewhere.pem", r.Sub("etc/ssl/cert.pem")); }, corp.cert,
       "/etc/ssl/cert.pem is a symbolic link, which a package owns; it is not edited, so nothing is changed"},
      {"trust_dir_unreadable",
       [](Root& r) {
         // The link points at itself, so following it fails with something other than "does not
         // exist", which would count as an empty directory. Removing read permission would not
         // stop a test run as root.
         fs::create_symlink("/loop", r.Sub("loop"));
         // The real directory has to go before a link can take its name; remove works because it
         // is still empty.
         fs::remove(r.Sub("etc/ssl/certs"));
         fs::create_symlink("/loop", r.Sub("etc/ssl/certs"));
       },
       corp.cert, "/etc/ssl/certs cannot be read, so nothing is added: "},
  };
  for (auto& c : cases) {
    Root root;
    c.setup(root);
    auto before = root.Entries("etc/ssl/certs");
    auto err = root.store.CheckAdd("corp-root", c.cert, now);
    ASSERT_TRUE(err) << c.name;
    std::string text = err.Text();
    // A message that starts with a path shows it with the temporary root in front, which is not
    // known when the table is written.
    if (c.want.starts_with("/")) c.want = root.path() + c.want;
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.name << ": " << text;
    EXPECT_EQ(err.Is(ErrAlreadyTrusted), c.name == "base_trusts_it") << c.name;
    // Add gets the same time as CheckAdd, so an expiry check cannot come out differently between
    // the two.
    auto added = root.store.Add("corp-root", c.cert, now, Unread());
    ASSERT_FALSE(added.ok()) << c.name;
    EXPECT_EQ(added.error().Text(), text) << c.name;
    EXPECT_EQ(root.Entries("etc/ssl/certs"), before) << c.name;
    EXPECT_TRUE(root.Leftovers().empty()) << c.name;
  }
}

TEST(Add, AcceptsWhatIsNotValidYetAndKeepsTheBundleAsItIs) {
  Root root;
  auto future = testing::CA("Future Root");
  // The validity starts in 30 days.
  future.notBeforeSecs = 30 * 86400;
  auto early = Make(future);
  // No bundle: none is made.
  auto added = root.store.Add("future", early.cert, base::Time::Now(), Unread());
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_FALSE(added->BundleChanged);
  // The source and the hash-named copy; the missing bundle adds nothing to the list.
  EXPECT_EQ(added->Written.size(), 2u);
  EXPECT_FALSE(root.Exists("etc/ssl/cert.pem"));

  // A bundle that holds it already gets no second block; one without a last
  // line break gets one before the new block.
  Root again;
  auto corp = Make(CA("Corp Root"));
  auto other = Make(CA("Other Root"));
  // corp is in the bundle but not in the trust directory, so the add is not refused as already
  // trusted and gets as far as the bundle.
  again.SetBundle(corp.pem);
  ASSERT_TRUE(again.store.Add("corp", corp.cert, base::Time::Now(), Unread()).ok());
  EXPECT_EQ(again.Bundle(), corp.pem);
  std::string noBreak = "# last line";
  again.SetBundle(noBreak);
  auto second = again.store.Add("other", other.cert, base::Time::Now(), Unread());
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(again.Bundle(), noBreak + "\n" + other.pem);
}

TEST(Add, TakesTheLowestFreeNumber) {
  Root root;
  auto corp = Make(CA("Corp Root"));
  // The twins share corp's subject and so its hash, yet they are different certificates and do not
  // count as copies of it.
  auto twinA = Make(CA("Corp Root"));
  auto twinB = Make(CA("Corp Root"));
  std::string hash = root.Hash(corp);
  // Leaves a gap at .1, which must be filled before .3 is used.
  root.Write("etc/ssl/certs/" + hash + ".0", twinA.pem);
  root.Write("etc/ssl/certs/" + hash + ".2", twinB.pem);
  auto added = root.store.Add("corp", corp.cert, base::Time::Now(), Unread());
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_EQ(added->Written.back(), root.Sub("etc/ssl/certs/" + hash + ".1"));
}

TEST(Remove, RenumbersTheCopiesThatFollow) {
  Root root;
  auto corp = Make(CA("Corp Root"));
  ASSERT_TRUE(root.store.Add("corp", corp.cert, base::Time::Now(), Unread()).ok());
  std::string hash = root.Hash(corp);
  auto twinA = Make(CA("Corp Root"));
  auto twinB = Make(CA("Corp Root"));
  // Written after the add, so corp holds .0 and its removal opens a gap at the front.
  root.Write("etc/ssl/certs/" + hash + ".1", twinA.pem);
  root.Write("etc/ssl/certs/" + hash + ".2", twinB.pem);

  auto removed = root.store.Remove("corp", Unread());
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  std::string dir = root.Sub("etc/ssl/certs/") + hash;
  EXPECT_EQ(removed->Removed, (std::vector<std::string>{
                                  dir + ".0", root.Sub("usr/local/share/certs/quorvane-trust-corp.pem")}));
  // The order matters: .0 is free once corp is set aside, and .1 is free once the first twin has
  // moved.
  EXPECT_EQ(removed->Renamed,
            (std::vector<std::string>{dir + ".1 -> " + dir + ".0", dir + ".2 -> " + dir + ".1"}));
  EXPECT_EQ(root.Entries("etc/ssl/certs"), (std::vector<std::string>{hash + ".0", hash + ".1"}));
  // Names alone would not show which twin ended up where.
  EXPECT_EQ(root.Read("etc/ssl/certs/" + hash + ".0"), twinA.pem);
  EXPECT_TRUE(root.Leftovers().empty());
}

TEST(Remove, TakesOnlyWhatWasAddedHere) {
  Root root;
  auto corp = Make(CA("Corp Root"));
  auto other = Make(CA("Other Root"));
  ASSERT_TRUE(root.store.Add("corp", corp.cert, base::Time::Now(), Unread()).ok());
  std::string hash = root.Hash(corp);
  // The copy went by hand; every block of the certificate still goes, and
  // the text around them stays.
  fs::remove(root.Sub("etc/ssl/certs/" + hash + ".0"));
  // corp's block appears twice, with other text before, between and after, so both cuts and the
  // kept pieces are tested.
  root.SetBundle("# first\n" + corp.pem + "# other\n" + other.pem + "# again\n" + corp.pem);
  auto removed = root.store.Remove("corp", Unread());
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  EXPECT_TRUE(removed->Renamed.empty());
  // Just the source, since the copy was already gone.
  EXPECT_EQ(removed->Removed.size(), 1u);
  EXPECT_EQ(root.Bundle(), "# first\n# other\n" + other.pem + "# again\n");

  EXPECT_EQ(root.store.Remove("never", Unread()).error().Text(),
            "no authority named never was added here; only those can be removed");
  // Remove has to refuse this source before it edits the bundle, which is why the bundle is set to
  // hold corp and compared afterwards.
  root.Write("usr/local/share/certs/quorvane-trust-two.pem", corp.pem + other.pem, 0444);
  root.SetBundle(corp.pem);
  EXPECT_EQ(root.store.Remove("two", Unread()).error().Text(),
            root.Sub("usr/local/share/certs/quorvane-trust-two.pem") +
                " holds 2 certificates, not one; it is not changed here");
  EXPECT_EQ(root.Bundle(), corp.pem);
  EXPECT_TRUE(root.Exists("usr/local/share/certs/quorvane-trust-two.pem"));
}

// A write that fails half-way leaves the store exactly as it was.
TEST(Add, PutsEverythingBackWhenTheBundleCannotBeWritten) {
  Root root;
  auto corp = Make(CA("Corp Root"));
  auto filler = Make(CA("Filler Root"));
  // At 32 KiB the bundle is well over the 8 KiB limit, while a single certificate fits under it.
  // The source and the copy are therefore written first and the bundle is where the add fails.
  std::string bundle;
  while (bundle.size() < 32 * 1024) bundle += filler.pem;
  root.SetBundle(bundle, 0644);
  // A reference to compare with, written while the limit is not yet in force.
  root.Write("before.pem", bundle);

  base::Result<Change> change = base::Error::New("not run");
  {
    FileSizeLimit limit(8 * 1024);
    change = root.store.Add("corp-root", corp.cert, base::Time::Now(), Unread());
  }
  ASSERT_FALSE(change.ok());
  // Shows that the failure came from the size limit and not from an earlier refusal.
  EXPECT_EQ(change.error().Errno(), EFBIG) << change.error().Text();
  auto [code, out] =
      testing::Command({testsupport::Program("cmp"), root.Sub("before.pem"), root.Sub("etc/ssl/cert.pem")});
  EXPECT_EQ(code, 0) << out;
  EXPECT_FALSE(root.Exists("usr/local/share/certs/quorvane-trust-corp-root.pem"));
  EXPECT_TRUE(root.Entries("etc/ssl/certs").empty());
  EXPECT_TRUE(root.Leftovers().empty());
}

// Copies written as abcd1234.001 and abcd1234.01 share a number; the
// renumbering must not replace one copy with another, and what it renamed
// before it stopped goes back.
TEST(Remove, PutsRenamedCopiesBackWhenRenumberingFails) {
  Root root;
  auto corp = Make(CA("Corp Root"));
  std::string hash = root.Hash(corp);
  // The source is written by hand, so the whole layout is set up without an add.
  root.Write("usr/local/share/certs/quorvane-trust-corp.pem", corp.pem, 0444);
  std::map<std::string, std::string> copies = {{hash + ".0", corp.pem}};
  // Once .0 is set aside the numbers left are 1, 1, 1 and 2. The first entry moves to .0, the
  // second already matches position 1, and the third would have to become .2, which exists. So one
  // rename has been done when the pass stops.
  for (std::string n : {"001", "01", "1", "2"}) copies[hash + "." + n] = Make(CA("Corp Root")).pem;
  for (const auto& [name, pem] : copies) root.Write("etc/ssl/certs/" + name, pem, 0444);
  root.SetBundle(corp.pem);

  auto removed = root.store.Remove("corp", Unread());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().Errno(), EEXIST) << removed.error().Text();
  // Contents are compared under each name, because two swapped copies would leave the listing
  // unchanged.
  for (const auto& [name, pem] : copies) EXPECT_EQ(root.Read("etc/ssl/certs/" + name), pem) << name;
  EXPECT_EQ(root.Entries("etc/ssl/certs").size(), copies.size());
  // The bundle was cut before the renumbering failed, so it had to be restored too.
  EXPECT_EQ(root.Bundle(), corp.pem);
  EXPECT_TRUE(root.Exists("usr/local/share/certs/quorvane-trust-corp.pem"));
  EXPECT_TRUE(root.Leftovers().empty());
}

}  // namespace
}  // namespace truststore
