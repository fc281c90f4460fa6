#include "internal/base/made.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

Error unflushed() {
  return Error::Wrap("the change was made, but flush /x: input/output error; it may not survive a crash",
                     {ErrUnflushed, Error::FromErrno(EIO, "flush /x")});
}

TEST(Made, KeepAbsorbsOnlyAnUnflushedChange) {
  Made m;
  EXPECT_TRUE(m.Keep(Error()).ok());
  EXPECT_TRUE(m.Empty());

  EXPECT_TRUE(m.Keep(unflushed()).ok());
  ASSERT_EQ(m.Warnings.size(), 1u);
  EXPECT_EQ(m.Warnings[0].ID, kUnflushed);
  // The warning keeps the error whole: its kind and its errno.
  EXPECT_TRUE(m.Warnings[0].Err.Is(ErrUnflushed));
  EXPECT_EQ(m.Warnings[0].Err.Errno(), EIO);

  Error other = Error::FromErrno(ENOSPC, "write /x");
  Error back = m.Keep(other);
  EXPECT_TRUE(back.Is(other));
  EXPECT_EQ(m.Warnings.size(), 1u);
}

TEST(Made, MergeKeepsTheOrder) {
  Made a;
  a.Change("renewed svc1");
  a.Warn(kListsUnpublished, Error::New("making the revocation lists failed"));
  Made b;
  b.Change("renewed svc2");
  b.Warn(kUnflushed, unflushed());
  b.Warn(kLeftOut, Error());  // an absent error is no warning
  a.Merge(std::move(b));
  EXPECT_EQ(a.Changes, (std::vector<std::string>{"renewed svc1", "renewed svc2"}));
  ASSERT_EQ(a.Warnings.size(), 2u);
  EXPECT_EQ(a.Warnings[0].ID, kListsUnpublished);
  EXPECT_TRUE(a.Warned(kUnflushed));
  EXPECT_FALSE(a.Warned(kLeftOut));
  EXPECT_EQ(a.WarningText(), "making the revocation lists failed; " + a.Warnings[1].Text());
  EXPECT_EQ(Made().WarningText(), "");
}

TEST(Unchanged, SaysNothingWasChangedOnceAndWhenFreeingSpaceHelps) {
  struct Case {
    int err;
    std::string want;
  };
  for (const Case& c : {Case{EIO, "write /x: input/output error; nothing was changed"},
                        Case{ENOSPC,
                             "write /x: no space left on device; nothing was changed; free space on the disk and "
                             "repeat the call"},
                        Case{EDQUOT,
                             "write /x: disk quota exceeded; nothing was changed; free space on the disk and "
                             "repeat the call"}}) {
    Error e = Unchanged(Error::FromErrno(c.err, "write /x"));
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_EQ(e.Errno(), c.err);
    EXPECT_TRUE(e.Is(ErrUnchanged));
    EXPECT_EQ(Unchanged(e).Text(), c.want) << "said twice";
  }
  EXPECT_TRUE(Unchanged(Error()).ok());
}

}  // namespace
}  // namespace base
