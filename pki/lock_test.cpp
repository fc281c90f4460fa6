#include "pki/lock.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <thread>
#include <unistd.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"
#include "pki/testing/workdir.h"
#include "testsupport/descriptors.h"
#include "testsupport/programs.h"

extern char** environ;

namespace pki {
namespace {

using testing::Workdir;

// Exit code of flock(1) -n on path: 0 when it got the lock.
int flockTry(const std::string& path) {
  pid_t pid = 0;
  std::vector<std::string> args = {testsupport::Program("flock"), "-n", path, testsupport::Program("true")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Lock, HeldAgainstOtherProcessesAndClosedOnExec) {
  Workdir w;
  const std::string dir = w.Sub("pki/authority");
  const std::string lockFile = w.Sub("pki/.lock");
  auto unlock = Lock(dir, std::chrono::seconds(0));
  ASSERT_TRUE(unlock.ok()) << unlock.error().Text();
  EXPECT_NE(flockTry(lockFile), 0);
  auto fds = testsupport::DescriptorsOn(lockFile);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  (*unlock)();
  EXPECT_EQ(flockTry(lockFile), 0);
  EXPECT_TRUE(testsupport::DescriptorsOn(lockFile).empty());
}

TEST(Lock, TwoLocksOfOneProcessExcludeEachOther) {
  Workdir w;
  const std::string dir = w.Sub("pki/authority");
  auto first = Lock(dir, std::chrono::seconds(0));
  ASSERT_TRUE(first.ok());
  auto second = Lock(dir, std::chrono::milliseconds(0));
  ASSERT_FALSE(second.ok());
  // Released by the first holder, the lock is taken by a waiting one.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (*first)();
  });
  auto third = Lock(dir, std::chrono::seconds(10));
  release.join();
  EXPECT_TRUE(third.ok()) << third.error().Text();
}

// flock(1) holding the lock file until its standard input closes: it takes
// the lock before it runs the shell, so the shell's "held" line says the lock
// is held, and closing the pipe ends the holder. No step depends on timing.
class Holder {
 public:
  explicit Holder(const std::string& lockFile) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    fsutil::Fd readyRead(ready[0]), readyWrite(ready[1]), holdRead(hold[0]);
    hold_.reset(hold[1]);
    std::vector<std::string> args = {testsupport::Program("flock"), lockFile, "/bin/sh", "-c",
                                     "echo held; exec cat >/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, holdRead.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, readyWrite.get(), 1);
    int spawned = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) {
      pid_ = 0;
      return;
    }
    readyWrite.reset();
    holdRead.reset();
    std::string got;
    char buf[64];
    for (;;) {
      ssize_t n = ::read(readyRead.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (got.find('\n') != std::string::npos) break;
    }
    held_ = got == "held\n";
  }
  ~Holder() { Release(); }

  bool held() const { return held_; }

  // Ends the holder and waits until it has gone, and with it the lock.
  void Release() {
    hold_.reset();
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = 0;
    }
  }

 private:
  pid_t pid_ = 0;
  fsutil::Fd hold_;
  bool held_ = false;
};

TEST(Lock, BusyWhileAnotherProcessHoldsIt) {
  Workdir w;
  const std::string dir = w.Sub("pki/authority");
  const std::string lockFile = w.Sub("pki/.lock");
  std::filesystem::create_directories(w.Sub("pki"));
  Holder holder(lockFile);
  ASSERT_TRUE(holder.held());

  const auto start = std::chrono::steady_clock::now();
  auto got = Lock(dir, std::chrono::seconds(1));
  const auto waited = std::chrono::steady_clock::now() - start;
  holder.Release();
  ASSERT_FALSE(got.ok());
  const std::string prefix =
      "the certificate authority is busy with another change (lock " + lockFile + "): ";
  EXPECT_TRUE(got.error().Text().starts_with(prefix)) << got.error().Text();
  // It kept trying for the whole wait before giving up.
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_TRUE(Lock(dir, std::chrono::seconds(0)).ok());
}

}  // namespace
}  // namespace pki
