// The default dependencies record: every path under the host root, or the
// host root's error when there is none.
#include "tools/certcore/deps.h"

#include <optional>

#include <gtest/gtest.h>

#include "host/root/root.h"
#include "testsupport/fakeroot.h"
#include "testsupport/tempdir.h"

namespace tools::certcore {
namespace {

TEST(Deps, DefaultsLieUnderTheHostRootOrFailWithItsError) {
  {
    testsupport::FakeRoot root;
    certDeps cd = newCertDeps("box.example.org", "");
    ASSERT_FALSE(cd.unplaced) << cd.unplaced.Text();
    EXPECT_EQ(cd.authorityDir, root.Sub("var/db/quorvane/pki/authority"));
    EXPECT_EQ(cd.store.Dir, root.Sub("var/db/quorvane/pki/certificates"));
    EXPECT_EQ(cd.revocationDir, root.Sub("var/db/quorvane/pki/revocation"));
    EXPECT_EQ(cd.publicDir, root.Sub("var/db/quorvane/pki-public"));
    EXPECT_EQ(cd.trust.TrustDir(), root.Sub("etc/ssl/certs"));
    EXPECT_EQ(cd.crlBase(), "http://box.example.org/pki/crl/");
    EXPECT_EQ(newCertDeps("", "override").hostname(), "override");
  }
  testsupport::NoHostRoot none;
  certDeps cd = newCertDeps("", "");
  EXPECT_TRUE(cd.unplaced.Is(hostroot::ErrNoHostRoot)) << cd.unplaced.Text();
}

}  // namespace
}  // namespace tools::certcore
