// The last value of a function of its arguments alone, kept under them.
#include "tools/core/kept.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tools {
namespace {

int calls = 0;

std::string joined(const std::string& a, const std::shared_ptr<const int>& b) {
  ++calls;
  return a + "/" + std::to_string(*b);
}

TEST(LastOf, AnswersEqualArgumentsWithoutCallingAgain) {
  calls = 0;
  LastOf<std::string, std::string, std::shared_ptr<const int>> last(joined);
  auto seven = std::make_shared<const int>(7);
  EXPECT_EQ(*last.Get("a", seven), "a/7");
  EXPECT_EQ(*last.Get("a", seven), "a/7");
  EXPECT_EQ(calls, 1);

  // Any argument that differs is a new value; a reading held by pointer
  // differs when it is another reading, whatever it holds.
  EXPECT_EQ(*last.Get("b", seven), "b/7");
  EXPECT_EQ(*last.Get("b", std::make_shared<const int>(7)), "b/7");
  EXPECT_EQ(calls, 3);

  // The reading is held with the value kept for it: dropped by the caller,
  // its address cannot be taken by another.
  std::weak_ptr<const int> held;
  {
    auto eight = std::make_shared<const int>(8);
    held = eight;
    EXPECT_EQ(*last.Get("b", eight), "b/8");
  }
  EXPECT_FALSE(held.expired());
  EXPECT_EQ(*last.Get("b", held.lock()), "b/8");
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace tools
