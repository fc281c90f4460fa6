#include "internal/fsutil/mounts.h"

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
};

// A watch trusts a mount only where the kernel hears of every change: a
// FUSE mount is refused even when FreeBSD marks it local, as the Linux
// watch refuses FUSE.
TEST(Mounts, TheKernelSeesChangesOnlyOnLocalMountsNotServedInUserSpace) {
  const std::vector<Case> cases = {
      {"ufs", kMntLocal, "ufs", true},     {"zfs_read_only", kMntLocal | kMntRdonly, "zfs", true},
      {"tmpfs", kMntLocal, "tmpfs", true}, {"nfs", 0, "nfs", false},
      {"smbfs", 0, "smbfs", false},        {"fusefs_marked_local", kMntLocal, "fusefs", false},
      {"fusefs", 0, "fusefs", false},      {"a_type_that_only_begins_fusefs", kMntLocal, "fusefs2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(KernelSeesChanges(c.flags, c.type), c.sees) << c.name;
}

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
    ASSERT_TRUE(want.ok()) << want.error().Text();
    EXPECT_EQ(n.value, *want) << n.name;
  }
}

}  // namespace
}  // namespace fsutil
