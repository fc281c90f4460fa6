#include "agent/types.h"

#include <set>
#include <string>
#include <unistd.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

TEST(ULIDLike, TimeFirstThenRandom) {
  types::EpochMs before = types::NowEpochMs();
  types::ID a = types::NewULIDLike();
  types::ID b = types::NewULIDLike();
  types::EpochMs after = types::NowEpochMs();

  ASSERT_EQ(a.size(), 28u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  int64_t ms = std::stoll(a.substr(0, 12), nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // Ids made one after another sort in creation order, and never collide.
  EXPECT_LE(a.substr(0, 12), b.substr(0, 12));
  EXPECT_NE(a.substr(12), b.substr(12));
}

// The random part comes from blocks drawn ahead: across a block's end ids
// stay distinct, and a forked child never repeats what its parent draws
// next from the block they both had.
TEST(ULIDLike, RandomPartNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(types::NewULIDLike().substr(12)).second);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string mine = types::NewULIDLike().substr(12);
    ssize_t n = ::write(fds[1], mine.data(), mine.size());
    ::_exit(n == static_cast<ssize_t>(mine.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string parents = types::NewULIDLike().substr(12);
  char buf[16];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(n, 16);
  EXPECT_NE(std::string(buf, 16), parents);
}

}  // namespace
