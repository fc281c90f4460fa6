#include "internal/fsutil/mounts.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/freebsddefs.h"

namespace fsutil {
namespace {

struct Case {
  std::string name;
  uint64_t flags;
  std::string type;
  bool sees;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class KernelSees : public ::testing::TestWithParam<Case> {};

// A watch trusts a mount only where the kernel hears of every change: a
// FUSE mount is refused even when FreeBSD marks it local, as the Linux
// watch refuses FUSE, whether it is named "fusefs" or with its daemon's
// subtype after it.
TEST_P(KernelSees, ChangesOnlyOnLocalMountsNotServedInUserSpace) {
  const Case& c = GetParam();
  EXPECT_EQ(KernelSeesChanges(c.flags, c.type), c.sees);
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, KernelSees,
    ::testing::Values(Case{"ufs", kMntLocal, "ufs", true},
                      Case{"zfs_read_only", kMntLocal | kMntRdonly, "zfs", true},
                      Case{"tmpfs", kMntLocal, "tmpfs", true}, Case{"nfs", 0, "nfs", false},
                      Case{"smbfs", 0, "smbfs", false}, Case{"fusefs_marked_local", kMntLocal, "fusefs", false},
                      Case{"fusefs", 0, "fusefs", false},
                      Case{"fusefs_with_a_subtype_marked_local", kMntLocal, "fusefs.sshfs", false},
                      Case{"fusefs_with_a_subtype", 0, "fusefs.sshfs", false},
                      // "s3backerfs" cut where the type name's 16 bytes, its NUL
                      // among them, end.
                      Case{"fusefs_with_a_subtype_cut_short", kMntLocal, "fusefs.s3backer", false},
                      Case{"fusefs_with_an_empty_subtype", kMntLocal, "fusefs.", false}),
    [](const auto& info) { return info.param.name; });

// The numbers are FreeBSD's own, as the libc crate's FreeBSD definitions
// give them.
TEST(Mounts, FlagsAreFreeBSDs) {
  struct Number {
    const char* name;
    int64_t value;
  };
  for (const Number& n :
       {Number{"MNT_RDONLY", static_cast<int64_t>(kMntRdonly)},
        Number{"MNT_LOCAL", static_cast<int64_t>(kMntLocal)}, Number{"MNT_NOWAIT", kMntNowait}}) {
    auto want = testsupport::FreeBSDConstant(n.name);
    if (!want.ok() && want.error().Is(testsupport::ErrNoLibcCrate)) GTEST_SKIP() << want.error().Text();
    ASSERT_TRUE(want.ok()) << want.error().Text();
    EXPECT_EQ(n.value, *want) << n.name;
  }
}

}  // namespace
}  // namespace fsutil
