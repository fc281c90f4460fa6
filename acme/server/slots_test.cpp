#include "acme/server/slots.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace acmeserver {
namespace {

using admit = validationSlots::admit;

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

// Small limits: 3 running (2 per account), 3 waiting (2 per account).
struct Offer {
  std::string account, chal;
  admit want;
};

TEST(Slots, EachAccountRunsAndWaitsWithinItsShareAndTheServersBound) {
  validationSlots s({.running = 3, .accountRunning = 2, .waiting = 3, .accountWaiting = 2});
  const Offer offers[] = {
      {"a", "a1", admit::run},         {"a", "a2", admit::run},
      {"a", "a3", admit::wait},        {"a", "a4", admit::wait},
      {"a", "a5", admit::accountFull},  // a's two places in the queue are taken
      {"b", "b1", admit::run},          // the server's third slot
      {"b", "b2", admit::wait},         {"c", "c1", admit::serverFull},
  };
  for (const Offer& o : offers) EXPECT_EQ(s.Offer(job(o.account, o.chal)), o.want) << o.chal;
  EXPECT_EQ(s.Running(), 3u);
  EXPECT_EQ(s.Waiting(), 3u);
  // b's slot goes to b's own waiting one: a already runs its share.
  EXPECT_EQ(chals(s.Done("b")), (std::vector<std::string>{"b2"}));
  // a's slot goes to a's oldest waiting one.
  EXPECT_EQ(chals(s.Done("a")), (std::vector<std::string>{"a3"}));
  EXPECT_EQ(s.Offer(job("c", "c1")), admit::wait);
  // Two of a end: one slot to a's last, one to c.
  EXPECT_EQ(chals(s.Done("a")), (std::vector<std::string>{"a4"}));
  EXPECT_EQ(chals(s.Done("a")), (std::vector<std::string>{"c1"}));
  for (const char* acct : {"b", "a", "c"}) EXPECT_TRUE(s.Done(acct).empty());
  EXPECT_EQ(s.Running(), 0u);
  EXPECT_EQ(s.Waiting(), 0u);
  // A stray end (nothing ran) changes nothing.
  EXPECT_TRUE(s.Done("z").empty());
  EXPECT_EQ(s.Offer(job("z", "z1")), admit::run);
}

}  // namespace
}  // namespace acmeserver
