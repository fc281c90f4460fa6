#include "internal/fdbudget/budget.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fdbudget {
namespace {

// Takes tokens for u until its share is spent; how many it got.
size_t takeAll(Budget& b, Use u, std::vector<Token>& into) {
  size_t n = 0;
  for (Token t = b.Take(u); t; t = b.Take(u)) {
    into.push_back(std::move(t));
    ++n;
  }
  return n;
}

struct SizeCase {
  std::string name;
  size_t limit;
  size_t reserve, toolCalls, fetch, listener;  // the caps
};

class Sizes : public testing::TestWithParam<SizeCase> {};

TEST_P(Sizes, ShareThePoolAndKeepTheReserve) {
  const SizeCase& c = GetParam();
  Budget b(c.limit);
  EXPECT_EQ(b.reserve(), c.reserve);
  EXPECT_EQ(b.Cap(Use::kToolCalls), c.toolCalls);
  EXPECT_EQ(b.Cap(Use::kFetch), c.fetch);
  EXPECT_EQ(b.Cap(Use::kListener), c.listener);
  EXPECT_LE(b.Cap(Use::kToolCalls) + b.reserve(), std::max<size_t>(c.limit, b.reserve() + 1));
}

INSTANTIATE_TEST_SUITE_P(Table, Sizes,
                         testing::Values(SizeCase{"limit_1024", 1024, 128, 896, 784, 728},
                                         SizeCase{"limit_256", 256, 32, 224, 196, 182},
                                         SizeCase{"limit_65536", 65536, 256, 65280, 65152, 65088},
                                         SizeCase{"limit_20", 20, 16, 4, 3, 2}),
                         [](const auto& info) { return info.param.name; });

// Whatever order the others fill the pool in, each use still gets its
// share, the tool server first; and the pool is never exceeded.
TEST(Budget, AtTheBoundToolCallsComeFirstThenFetches) {
  Budget b(1024);
  std::vector<Token> held;
  EXPECT_EQ(takeAll(b, Use::kListener, held), 728u);
  EXPECT_EQ(takeAll(b, Use::kFetch, held), 56u);
  EXPECT_EQ(takeAll(b, Use::kToolCalls, held), 112u);
  EXPECT_EQ(b.Held(), b.pool());
  EXPECT_FALSE(b.Take(Use::kToolCalls));

  // Fetches first: they may use the listeners' part, never the tool
  // server's; listeners get what fetches leave.
  held.clear();
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_EQ(takeAll(b, Use::kFetch, held), 784u);
  EXPECT_EQ(takeAll(b, Use::kListener, held), 0u);
  EXPECT_EQ(takeAll(b, Use::kToolCalls, held), 112u);

  // The tool server may take everything; the others then get nothing.
  held.clear();
  EXPECT_EQ(takeAll(b, Use::kToolCalls, held), 896u);
  EXPECT_FALSE(b.Take(Use::kFetch));
  EXPECT_FALSE(b.Take(Use::kListener));
}

TEST(Budget, ATokenGivesItsPlaceBackOnceWhereverItWasMoved) {
  Budget b(20);  // 2 for other listeners
  Token first = b.Take(Use::kListener);
  Token second = b.Take(Use::kListener);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(b.Take(Use::kListener));
  Token moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(b.Held(Use::kListener), 2u);
  second = std::move(moved);  // second's own place goes back
  EXPECT_EQ(b.Held(Use::kListener), 1u);
  second.Release();
  second.Release();
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_EQ(b.Free(Use::kListener), 2u);
}

}  // namespace
}  // namespace fdbudget
