#include "internal/fdbudget/budget.h"

#include <atomic>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"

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

// The descriptors the process holds besides the tokens leave the pool,
// with its shares: those counted from the system (the tokens' own
// descriptors, which the count sees too, not twice) and those set aside.
TEST(Budget, DescriptorsHeldOtherwiseLeaveThePool) {
  std::vector<Token> held;
  size_t elsewhere = 150;
  Counting counting;
  counting.open = [&] { return elsewhere + held.size(); };
  Budget b(1024, counting);
  EXPECT_EQ(b.Outside(), 150u);
  EXPECT_EQ(b.pool(), 1024u - 128 - 150);
  EXPECT_EQ(b.Cap(Use::kFetch), 746u - 93);
  EXPECT_EQ(b.Cap(Use::kListener), 746u - 93 - 46);
  EXPECT_EQ(takeAll(b, Use::kToolCalls, held), 746u);
  b.Recount();
  EXPECT_EQ(b.Outside(), 150u);
  EXPECT_FALSE(b.Take(Use::kToolCalls));

  // Set aside: out of the pool at once, before any count, and back.
  held.clear();
  ASSERT_TRUE(b.SetAside(200));
  EXPECT_EQ(b.Outside(), 350u);
  EXPECT_EQ(b.Free(Use::kToolCalls), 546u);
  elsewhere += 200;  // opened now: the count sees them, once
  b.Recount();
  EXPECT_EQ(b.Outside(), 350u);
  elsewhere -= 200;
  b.GiveBack(200);
  EXPECT_EQ(b.Free(Use::kToolCalls), 746u);
}

// What is set aside (the file watches' share) has one bound for the whole
// process, a quarter of its limit, kept by the budget itself: a share that
// would pass it is refused whole, threads setting aside at once never pass
// it together, and what is given back can be set aside again.
TEST(Budget, WhatIsSetAsideHasOneBound) {
  struct Ask {
    size_t held, n;
    bool taken;
  };
  for (const Ask& a : std::vector<Ask>{{0, 256, true},
                                       {100, 156, true},
                                       {100, 157, false},
                                       {0, 257, false},
                                       {3, SIZE_MAX, false},
                                       {0, 0, true}}) {
    Budget b(1024);
    ASSERT_EQ(b.asideCap(), 256u);
    ASSERT_TRUE(b.SetAside(a.held));
    EXPECT_EQ(b.SetAside(a.n), a.taken) << a.held << " + " << a.n;
    EXPECT_EQ(b.Outside(), a.taken ? a.held + a.n : a.held) << a.held << " + " << a.n;
  }

  Budget b(4000);  // a bound of 1000
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        if (b.SetAside(3)) taken.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 333);
  EXPECT_EQ(b.Outside(), 999u);
  EXPECT_EQ(b.pool(), 4000u - 256 - 999);
  b.GiveBack(999);
  EXPECT_TRUE(b.SetAside(1000));
}

// Tokens count again now and then by themselves: at once near the pool's
// end, only once the last count is old far from it.
TEST(Budget, TokensCountAgainNearTheBound) {
  std::vector<Token> held;
  size_t elsewhere = 100;
  Counting counting;
  counting.open = [&] { return elsewhere + held.size(); };
  counting.every = std::chrono::hours(1);
  counting.nearTheBound = std::chrono::nanoseconds(0);
  counting.spacing = 0;
  Budget b(1024, counting);  // reserve 128, pool 796
  for (int i = 0; i < 100; ++i) held.push_back(b.Take(Use::kToolCalls));
  elsewhere = 300;  // threads, watches, kept directories come
  held.push_back(b.Take(Use::kToolCalls));
  EXPECT_EQ(b.Outside(), 100u) << "far from the bound: no count yet";
  // Within a reserve of the pool's end every token counts first: the count
  // finds the pool smaller than it was, and no token is given past that
  // (what came meanwhile took from the reserve).
  takeAll(b, Use::kToolCalls, held);
  EXPECT_EQ(b.Outside(), 300u);
  EXPECT_EQ(held.size(), 796u - 128);
  EXPECT_EQ(b.pool(), 1024u - 128 - 300);
  // They go again: the next token near the bound finds the room.
  elsewhere = 100;
  EXPECT_TRUE(b.Take(Use::kToolCalls));
  EXPECT_EQ(b.Outside(), 100u);
}

// The count of the descriptors this process holds, by its table and by
// poll, follow what it opens and closes.
TEST(OpenDescriptors, FollowWhatTheProcessOpens) {
  const size_t limit = 4096;
  size_t before = OpenDescriptors(limit);
  EXPECT_EQ(OpenDescriptorsPolled(limit), before);
  std::vector<fsutil::Fd> more;
  for (int i = 0; i < 10; ++i) more.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(OpenDescriptors(limit), before + 10);
  EXPECT_EQ(OpenDescriptorsPolled(limit), before + 10);
  more.clear();
  EXPECT_EQ(OpenDescriptors(limit), before);
}

}  // namespace
}  // namespace fdbudget
