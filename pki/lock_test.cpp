#include "pki/lock.h"

#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "pki/fixture_test.h"

extern char** environ;

namespace pki {
namespace {

using testing::Workdir;

// Exit code of flock(1) -n on path: 0 when it got the lock.
int flockTry(const std::string& path) {
  pid_t pid = 0;
  std::vector<std::string> args = {"/usr/bin/flock", "-n", path, "/bin/true"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The descriptors of this process open on path.
std::vector<int> fdsOn(const std::string& path) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == path) out.push_back(std::stoi(e.path().filename()));
  }
  return out;
}

TEST(Lock, HeldAgainstOtherProcessesAndClosedOnExec) {
  Workdir w;
  const std::string dir = w.Sub("pki/authority");
  const std::string lockFile = w.Sub("pki/.lock");
  auto unlock = Lock(dir, std::chrono::seconds(0));
  ASSERT_TRUE(unlock.ok()) << unlock.error().Text();
  EXPECT_NE(flockTry(lockFile), 0);
  auto fds = fdsOn(lockFile);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  (*unlock)();
  EXPECT_EQ(flockTry(lockFile), 0);
  EXPECT_TRUE(fdsOn(lockFile).empty());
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

TEST(Lock, BusyWhileAnotherProcessHoldsIt) {
  Workdir w;
  const std::string dir = w.Sub("pki/authority");
  const std::string lockFile = w.Sub("pki/.lock");
  std::filesystem::create_directories(w.Sub("pki"));
  pid_t pid = 0;
  std::vector<std::string> args = {"/usr/bin/flock", lockFile, "/bin/sleep", "5"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // In a process group of its own, so flock(1) and the sleep it runs (which
  // inherits the lock) end together.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int spawned = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0);
  // Wait until flock(1) holds it.
  for (int i = 0; i < 100 && flockTry(lockFile) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto got = Lock(dir, std::chrono::seconds(1));
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_FALSE(got.ok());
  const std::string prefix =
      "the certificate authority is busy with another change (lock " + lockFile + "): ";
  EXPECT_TRUE(got.error().Text().starts_with(prefix)) << got.error().Text();
  // The sleep that inherited the lock is flock(1)'s child, which waitpid does
  // not wait for: the lock is free once it too has gone.
  for (int i = 0; i < 100 && flockTry(lockFile) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Lock(dir, std::chrono::seconds(0)).ok());
}

}  // namespace
}  // namespace pki
