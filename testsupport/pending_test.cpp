#include "testsupport/pending.h"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"

namespace testsupport {
namespace {

// A child that blocks SIGUSR1 holds it pending until it takes it with
// sigwait: the reading says so at each step, and of no other signal, and
// says not pending once the child is gone.
TEST(Pending, ASignalIsPendingFromItsSendingUntilItIsTaken) {
  int go[2], taken[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(taken), 0);
  fsutil::Fd goRead(go[0]), goWrite(go[1]), takenRead(taken[0]), takenWrite(taken[1]);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked before the fork, so the child never meets it unblocked.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    char c;
    int sig = 0;
    if (::read(go[0], &c, 1) != 1 || ::sigwait(&usr1, &sig) != 0 || ::write(taken[1], "t", 1) != 1) ::_exit(1);
    while (::read(go[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(pid, 0);
  takenWrite.reset();

  auto pending = [&](int sig) {
    auto got = SignalPending(pid, sig);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() && *got;
  };
  EXPECT_FALSE(pending(SIGUSR1));
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  EXPECT_TRUE(pending(SIGUSR1));
  EXPECT_FALSE(pending(SIGUSR2));
  // The child takes it, and says so.
  ASSERT_EQ(::write(goWrite.get(), "g", 1), 1);
  char c;
  ASSERT_EQ(::read(takenRead.get(), &c, 1), 1);
  EXPECT_FALSE(pending(SIGUSR1));

  goWrite.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(pending(SIGUSR1));
}

}  // namespace
}  // namespace testsupport
