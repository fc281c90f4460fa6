#include "internal/base/hex.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Hex, CaseAndSeparator) {
  const std::string bytes("\x00\x0f\xa0\xff", 4);
  EXPECT_EQ(Hex(bytes), "000fa0ff");
  EXPECT_EQ(Hex(bytes, HexCase::kUpper), "000FA0FF");
  EXPECT_EQ(Hex(bytes, HexCase::kUpper, ':'), "00:0F:A0:FF");
  EXPECT_EQ(Hex("", HexCase::kLower, ':'), "");
  EXPECT_EQ(Hex("\x7f", HexCase::kLower, ':'), "7f");
}

}  // namespace
}  // namespace base
