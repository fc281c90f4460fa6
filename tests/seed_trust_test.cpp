// The development root's trust store: seeded once from this machine's public
// authorities, every file a copy, and readable by the trust store as the
// trust tools read it.
#include <filesystem>
#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/truststore/store.h"
#include "tests/agentproc.h"
#include "testsupport/fakeroot.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMozilla = "/usr/share/ca-certificates/mozilla";

int seed(const std::string& root) { return agenttest::Seed("seed-trust", {root}); }

// Every file under the root with its mode and content.
std::map<std::string, std::string> snapshot(const testsupport::TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string rel = e.path().string().substr(dir.path().size());
    out[rel] = std::to_string(st.st_mode) + (S_ISREG(st.st_mode) ? dir.Read(rel) : "");
  }
  return out;
}

TEST(SeedTrust, LaysOutABaseTrustStoreOnce) {
  if (!fs::is_directory(kMozilla)) GTEST_SKIP() << "this machine has no " << kMozilla;
  testsupport::TempDir dir;
  dir.Write(".quorvane-host-root", "");
  ASSERT_EQ(seed(dir.path()), 0);

  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_FALSE(e.is_symlink()) << e.path();
  }
  truststore::Store store{dir.path(), "/usr/local"};
  EXPECT_FALSE(store.Available()) << store.Available().Text();
  auto listing = store.List();
  ASSERT_TRUE(listing.ok()) << listing.error().Text();
  ASSERT_FALSE(listing->Trusted.empty());
  for (const auto& a : listing->Trusted) {
    EXPECT_EQ(a.Source, "base") << a.File;
    struct stat st {};
    ASSERT_EQ(::stat(dir.Sub("etc/ssl/certs/" + a.File).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u) << a.File;
    EXPECT_TRUE(*store.Trusts(a.Cert));
  }
  EXPECT_TRUE(listing->Untrusted.empty());
  auto pool = store.Pool();
  ASSERT_TRUE(pool.ok());

  // A second run, and a run over a layout someone changed, write nothing.
  auto first = snapshot(dir);
  ASSERT_EQ(seed(dir.path()), 0);
  EXPECT_EQ(snapshot(dir), first);
  fs::remove(dir.Sub("etc/ssl/cert.pem"));
  auto changed = snapshot(dir);
  ASSERT_EQ(seed(dir.path()), 0);
  EXPECT_EQ(snapshot(dir), changed);
}

TEST(SeedTrust, RefusesWhatIsNoFakeRoot) {
  testsupport::TempDir dir;
  EXPECT_EQ(seed(dir.path()), 1);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
