/*
 * Checks how step errors become warnings and how the wording about unchanged state is added and
 * removed. The tests compare whole sentences, and also the sentinels and errno an error wraps,
 * because rewriting the text must not lose those. Errors are built from errno values, so no disk
 * has to fail.
 */
#include "internal/base/made.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

// Wraps the sentinel and an EIO error side by side, so one value can be asked both for its kind
// and for its errno.
Error unflushed() {
  return Error::Wrap("the change was made, but flush /x: input/output error; it may not survive a crash",
                     {ErrUnflushed, Error::FromErrno(EIO, "flush /x")});
}

TEST(Made, KeepAbsorbsOnlyAnUnflushedChange) {
  Made m;
  // An absent error counts as success and leaves no trace in the record.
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
  // A full disk alone is no unflushed change, so the error comes back to the caller and the
  // warning count stays at one.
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
  // What a held comes before what b held, for changes and warnings alike.
  EXPECT_EQ(a.Changes, (std::vector<std::string>{"renewed svc1", "renewed svc2"}));
  ASSERT_EQ(a.Warnings.size(), 2u);
  EXPECT_EQ(a.Warnings[0].ID, kListsUnpublished);
  EXPECT_TRUE(a.Warned(kUnflushed));
  EXPECT_FALSE(a.Warned(kLeftOut));
  // Pins the order and the "; " between sentences, with none before the first or after the last.
  EXPECT_EQ(a.WarningText(), "making the revocation lists failed; " + a.Warnings[1].Text());
  EXPECT_EQ(Made().WarningText(), "");
}

TEST(Unchanged, SaysNothingWasChangedOnceAndWhatToPutRightOnTheDisk) {
  struct Case {
    int err;
    std::string want;
  };
  // The errno values cover each outcome of DiskFix: EIO asks for a check, ENOSPC and EDQUOT for
  // space, and EACCES gets no remedy.
  for (const Case& c :
       {Case{EIO,
             "write /x: input/output error; nothing was changed; check the disk and repeat the "
             "call"},
        Case{EACCES, "write /x: permission denied; nothing was changed"},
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
    // The first result already wraps ErrUnchanged, so a second pass must return the same text.
    EXPECT_EQ(Unchanged(e).Text(), c.want) << "said twice";
  }
  EXPECT_TRUE(Unchanged(Error()).ok());
}

// A warning is of a change made: what a step's error said of nothing
// having been changed, and the remedy that went with it, is no part of its
// sentence however deep the step's error was wrapped, and the warning's own
// remedy stands alone. The error's other kinds stay.
TEST(Made, AWarningNeverSaysNothingWasChanged) {
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  // These two serve both as the step's error and as the source of the warning's own remedy. In the
  // wrapped cases the fix is thus named twice before Warn runs, and only the one that follows ";
  // nothing was changed" may go.
  const Error full = Error::FromErrno(ENOSPC, "write /etc/ssl/cert.pem");
  const Error broken = Error::FromErrno(EIO, "flush /etc/ssl");
  // The phrase to remove stands at the end in the first case and inside a longer sentence in the
  // others, so cutting off a suffix would not be enough.
  const std::vector<Case> cases = {
      {"TheStepsOwn", Unchanged(full), "write /etc/ssl/cert.pem: no space left on device"},
      {"WrappedSince",
       Fail("trusting the root on this machine: {}; what was done before it stands: {}",
            Cause(Unchanged(full)), Remedy(full, "running quorvane-host -authority-ensure again trusts it")),
       "trusting the root on this machine: write /etc/ssl/cert.pem: no space left on device; what was done "
       "before it stands: free space on the disk, then running quorvane-host -authority-ensure again trusts "
       "it"},
      {"AnInputOutputError",
       Fail("the web certificate: {}; it was left out of this run: {}", Cause(Unchanged(broken)),
            Remedy(broken, "the next renewal tries it again")),
       "the web certificate: flush /etc/ssl: input/output error; it was left out of this run: check the "
       "disk, "
       "then the next renewal tries it again"},
      {"NoDiskAtFault", Fail("{}; the next renewal tries it again", Cause(Unchanged(Error::New("refused")))),
       "refused; the next renewal tries it again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Made m;
    m.Change("renewed svc1");
    // The case's error is const and so is copied here, which leaves the original to compare errno
    // with below.
    m.Warn(kUnfinished, c.err);
    ASSERT_EQ(m.Warnings.size(), 1u);
    const Error& said = m.Warnings[0].Err;
    EXPECT_EQ(said.Text(), c.want);
    EXPECT_FALSE(said.Is(ErrUnchanged)) << "a warning that counts as nothing changed";
    // Taking ErrUnchanged out must leave the errno reachable; the last case has none to find on
    // either side.
    EXPECT_EQ(said.Errno(), c.err.Errno());
  }
  // A sentinel inside stays found.
  Made m;
  // This error carries EIO, so Unchanged adds the disk remedy too. Warn has to drop that and
  // ErrUnchanged while keeping ErrUnflushed, which sits beside the errno further in.
  m.Warn(kUnflushed, Fail("{}", Cause(Unchanged(unflushed()))));
  EXPECT_TRUE(m.Warnings[0].Err.Is(ErrUnflushed));
  EXPECT_FALSE(m.Warnings[0].Err.Is(ErrUnchanged));
  // A warning's error made into a call's answer says nothing was changed
  // again, once.
  EXPECT_EQ(Unchanged(m.Warnings[0].Err).Text(), m.Warnings[0].Text() +
                                                     "; nothing was changed; check the disk and "
                                                     "repeat the call");
}

}  // namespace
}  // namespace base
