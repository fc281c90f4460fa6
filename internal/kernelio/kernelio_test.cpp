/*
 * Checks which requests PointerIoctl refuses and what UnreadBytes counts. The refusals run as a
 * table of cases against descriptor -1, so they need no device. The count is taken on a real
 * socket pair, before a write, after it and after the read that drains it.
 */
#include "internal/kernelio/kernelio.h"

#include <cerrno>
#include <unistd.h>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"

namespace kernelio {
namespace {

struct Case {
  std::string name;
  unsigned long request;
  // False passes a null argument, which only the two permitted requests get far enough to be
  // refused for.
  bool withArg;
  std::string want;
};

class Refusal : public testing::TestWithParam<Case> {};

// Refusals come before any system call: the descriptor is not even valid.
TEST_P(Refusal, NeverReachesTheKernel) {
  const Case& c = GetParam();
  char arg[64] = {};
  base::Error err = PointerIoctl(-1, c.request, c.withArg ? arg : nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), c.want);
  // A system call on descriptor -1 would have failed with an errno such as EBADF; 0 shows that the
  // refusal was made in the program.
  EXPECT_EQ(err.Errno(), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, Refusal,
                         testing::Values(Case{"OtherRequest", 0xc0206921, true,
                                              "ioctl request 0xc0206921 is not one this agent makes"},
                                         Case{"Zero", 0, true,
                                              "ioctl request 0x0 is not one this agent makes"},
                                         Case{"VlanWithoutArgument", kSIOCGETVLAN, false,
                                              "ioctl request 0xc020693a was given no argument"},
                                         Case{"DrvspecWithoutArgument", kSIOCGDRVSPEC, false,
                                              "ioctl request 0xc028697b was given no argument"}),
                         [](const auto& info) { return info.param.name; });

// What a peer sent and nobody read yet is counted, and nothing once it is
// read; a descriptor that is not open is the system's error, named.
TEST(UnreadBytes, CountsWhatWaitsOnASocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  fsutil::Fd a(sv[0]), b(sv[1]);
  auto none = UnreadBytes(b.get());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, 0);
  ASSERT_EQ(::write(a.get(), "hello", 5), 5);
  auto five = UnreadBytes(b.get());
  ASSERT_TRUE(five) << five.error().Text();
  EXPECT_EQ(*five, 5);
  // Larger than the five bytes waiting, so a single read drains the socket.
  char buf[8];
  ASSERT_EQ(::read(b.get(), buf, sizeof buf), 5);
  EXPECT_EQ(*UnreadBytes(b.get()), 0);

  auto closed = UnreadBytes(-1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Errno(), EBADF);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(closed.error().Text().rfind("ioctl FIONREAD: ", 0), 0u) << closed.error().Text();
}

}  // namespace
}  // namespace kernelio
