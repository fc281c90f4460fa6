#include "acme/server/slots.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace acmeserver {
namespace {

using admit = validationSlots::admit;
using std::chrono::seconds;

const steadyTime t0 = steadyTime{} + std::chrono::hours(1);

validationJob job(const std::string& account, const std::string& chal) {
  validationJob j;
  j.account = account;
  j.chal = chal;
  return j;
}

std::vector<std::string> chals(const std::vector<validationJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.chal);
  return out;
}

struct Offer {
  std::string account, chal;
  admit want;
};

// Small limits: 3 running (2 per account), 3 waiting (2 per account) before
// each account is held to its share.
TEST(Slots, EachAccountRunsAndWaitsWithinItsShare) {
  validationSlots s({.running = 3, .accountRunning = 2, .waiting = 3, .accountWaiting = 2});
  std::map<std::string, validationJob> started;
  const Offer offers[] = {
      {"a", "a1", admit::run},         {"a", "a2", admit::run},
      {"a", "a3", admit::wait},        {"a", "a4", admit::wait},
      {"a", "a5", admit::accountFull},  // a's two places in the queue are taken
      {"b", "b1", admit::run},          // the server's third slot
      {"b", "b2", admit::wait},         // three wait now
      // Past three waiting an account may still hold its share, three among
      // the three accounts then waiting: one.
      {"c", "c1", admit::wait},         {"c", "c2", admit::shareFull},
  };
  for (const Offer& o : offers) {
    validationJob j = job(o.account, o.chal);
    EXPECT_EQ(s.Offer(j, t0), o.want) << o.chal;
    if (o.want == admit::run) started[o.chal] = j;
  }
  EXPECT_EQ(s.Running(), 3u);
  EXPECT_EQ(s.Waiting(), 4u);
  EXPECT_EQ(s.Accounts(), 3u);
  // b's slot goes to b's own, next in turn after a, which runs its two.
  auto next = s.Done(started["b1"], t0 + seconds(1));
  EXPECT_EQ(chals(next), (std::vector<std::string>{"b2"}));
  // a's slot goes to c, whose turn comes before a's comes again.
  next = s.Done(started["a1"], t0 + seconds(1));
  EXPECT_EQ(chals(next), (std::vector<std::string>{"c1"}));
  next = s.Done(started["a2"], t0 + seconds(1));
  EXPECT_EQ(chals(next), (std::vector<std::string>{"a3"}));
  EXPECT_EQ(s.Waiting(), 1u);
  // A stray end (nothing ran) hands on no slot.
  EXPECT_TRUE(s.Done(job("z", "z1"), t0).empty());
  EXPECT_EQ(s.Running(), 3u);
}

// However many challenges busy accounts hold, an account that posts one
// waits for one turn of each of them, not for their queues.
TEST(Slots, ANewAccountWaitsOneTurnOfEachBusyAccount) {
  validationSlots s({.running = 4, .accountRunning = 4, .waiting = 1000, .accountWaiting = 100});
  std::vector<validationJob> running;
  for (const char* busy : {"w", "x", "y", "z"}) {
    for (int i = 0; i < 100; ++i) {
      validationJob j = job(busy, busy + std::to_string(i));
      if (s.Offer(j, t0) == admit::run) running.push_back(j);
    }
  }
  ASSERT_EQ(running.size(), 4u);  // w's first four
  validationJob honest = job("h", "h1");
  EXPECT_EQ(s.Offer(honest, t0), admit::wait);
  std::vector<std::string> order;
  for (size_t i = 0; i < running.size() && order.size() < 8; ++i) {
    for (auto& j : s.Done(running[i], t0 + seconds(30))) {
      order.push_back(j.chal);
      running.push_back(j);
    }
  }
  // w's queue came first, then each account in turn: x, y and z once each
  // before the new account.
  EXPECT_EQ(order, (std::vector<std::string>{"w4", "x0", "y0", "z0", "h1", "w5", "x1", "y1"}));
}

// The wait a refusal states: slots come free as the running validations
// reach their time, and go to the accounts in turn.
TEST(Slots, TheWaitStatedIsTheTurnsAhead) {
  validationSlots s({.running = 1, .accountRunning = 1, .waiting = 1000, .accountWaiting = 1}, seconds(30));
  validationJob x1 = job("x", "x1");
  ASSERT_EQ(s.Offer(x1, t0), admit::run);
  for (const char* acct : {"x", "y", "z", "h"}) {
    validationJob j = job(acct, std::string(acct) + "2");
    ASSERT_EQ(s.Offer(j, t0), admit::wait) << acct;
  }
  // One slot, every validation taking its 30 s: x1 ends at 30 s, then x, y,
  // z and h take the slot in turn.
  EXPECT_EQ(s.Wait("x", t0), seconds(30));
  EXPECT_EQ(s.Wait("y", t0), seconds(60));
  EXPECT_EQ(s.Wait("h", t0), seconds(120));
  EXPECT_EQ(s.Wait("h", t0 + seconds(10)), seconds(110));
  // An account with nothing waiting waits for the next slot.
  EXPECT_EQ(s.Wait("new", t0), seconds(30));
  validationJob more = job("h", "h3");
  EXPECT_EQ(s.Offer(more, t0), admit::accountFull);

  // A validation that ends sooner shortens the wait for the three turns
  // ahead of h (x2, y2, z2), but one quick validation is not taken as the
  // rule for the next.
  auto next = s.Done(x1, t0 + seconds(2));
  ASSERT_EQ(chals(next), (std::vector<std::string>{"x2"}));
  const auto wait = s.Wait("h", t0 + seconds(2));
  EXPECT_LT(wait, 3 * seconds(30));
  EXPECT_GT(wait, 3 * seconds(2));
}

// While validations keep taking the same time, the wait stated comes down
// to that time, and goes back up once they take longer again.
TEST(Slots, TheWaitFollowsWhatValidationsLatelyTake) {
  validationSlots s({.running = 1, .accountRunning = 1, .waiting = 1000, .accountWaiting = 1000},
                    seconds(30));
  steadyTime now = t0;
  validationJob running = job("x", "x0");
  ASSERT_EQ(s.Offer(running, now), admit::run);
  // Runs validations of x one after another, each taking `each`.
  auto runFor = [&](int n, seconds each) {
    for (int i = 0; i < n; ++i) {
      validationJob j = job("x", "x" + std::to_string(i + 1));
      ASSERT_EQ(s.Offer(j, now), admit::wait);
      now += each;
      auto next = s.Done(running, now);
      ASSERT_EQ(next.size(), 1u);
      running = next.front();
    }
  };
  // y posts one while x's latest has just begun: y waits for it to end.
  auto waitOfY = [&] {
    validationJob y = job("y", "y1");
    EXPECT_EQ(s.Offer(y, now), admit::wait);
    return s.Wait("y", now);
  };

  runFor(50, seconds(2));
  const auto quick = waitOfY();
  EXPECT_GE(quick, seconds(2));
  EXPECT_LT(quick, std::chrono::milliseconds(2500));

  // y's turn, then x's again, now taking 20 s each.
  now += seconds(2);
  auto next = s.Done(running, now);
  ASSERT_EQ(chals(next), (std::vector<std::string>{"y1"}));
  running = next.front();
  runFor(50, seconds(20));
  const auto slow = waitOfY();
  EXPECT_GT(slow, seconds(19));
  EXPECT_LE(slow, seconds(20));
}

}  // namespace
}  // namespace acmeserver
