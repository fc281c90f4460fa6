#include "internal/kernelio/kernelio.h"

#include <gtest/gtest.h>

namespace kernelio {
namespace {

struct Case {
  std::string name;
  unsigned long request;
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

}  // namespace
}  // namespace kernelio
