/*
 * Checks the derived timing, the ids, the table's cap and expiry rules and the message queue,
 * without sockets or the reaper thread. No test sleeps: expiry is driven by the time point handed
 * to Reap, so its limit can be checked to the nanosecond. Outcomes are read from Ended, Size, the
 * returned pointers and captured log lines.
 */
#include "mcp/session.h"

#include <set>

#include <gtest/gtest.h>

#include "testsupport/logcapture.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::LogCapture;

TEST(Sessions, TimingDerivedFromSettings) {
  struct Case {
    nanoseconds ttl, keepAlive;
    int64_t max;
    nanoseconds wantTTL, wantKeep, wantReap;
    int64_t wantCap;
  };
  // With 2 s both the third (666 ms) and the quarter (500 ms) fall under the one-second floor.
  // With 30 min the quarter is 450 s, and a 60 s keep-alive stays as set, being below the 10 min
  // third.
  for (const Case& c : std::vector<Case>{
           {0ns, 0ns, 0, 30min, 15s, 450s, 256},
           {2s, 0ns, 0, 2s, 1s, 1s, 256},
           {30s, 0ns, -1, 30s, 10s, 7500ms, 0},
           {0ns, 60s, 5, 30min, 60s, 450s, 5},
           {1s, 0ns, 0, 1s, 1s, 1s, 256},
           // A third of 10 s is rounded toward zero in nanoseconds.
           {10s, 0ns, 0, 10s, 3333333333ns, 2500ms, 256},
       }) {
    auto t = DeriveSessionTiming(c.ttl, c.keepAlive, c.max);
    EXPECT_EQ(t.ttl, c.wantTTL);
    EXPECT_EQ(t.keepAlive, c.wantKeep) << c.ttl.count();
    EXPECT_EQ(t.reapPeriod, c.wantReap) << c.ttl.count();
    EXPECT_EQ(t.cap, c.wantCap);
  }
}

TEST(Sessions, IdForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewSessionID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 37u);
    EXPECT_EQ(id->substr(0, 5), "sess-");
    EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 5),
              std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Sessions, CapRefusesAfterAnExpiryPass) {
  LogCapture log;
  SessionTable table;
  auto timing = DeriveSessionTiming(0ns, 0ns, 0);
  // All these sessions are fresh, so the expiry pass inside the next call frees no place.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(*table.MintCapped("2025-06-18", false, "initialize", timing));
  auto refused = table.MintCapped("2025-06-18", false, "initialize", timing);
  // A refusal is not an error: the result is ok and the pointer in it is null.
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(*refused);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_NE(log.Lines().back().find("mcp: refusing initialize, session cap 256 reached"), std::string::npos);

  SessionTable unlimited;
  auto none = DeriveSessionTiming(0ns, 0ns, -1);
  // 300 is beyond the default cap of 256, which shows that a negative setting lifts it.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(*unlimited.MintCapped("x", true, "legacy SSE stream", none));
}

TEST(Sessions, IdleForExactlyTheTTLSurvives) {
  LogCapture log;
  const auto t0 = SessionClock::now();
  // The fixed clock stamps the session with exactly t0, so the two passes below fall on the limit
  // and one nanosecond past it.
  SessionTable table([&] { return t0; });
  auto s = *table.Mint("2025-06-18", false, 0);
  EXPECT_EQ(table.Reap(t0 + 30s, 30s), 0u);
  EXPECT_FALSE(s->Ended());
  EXPECT_EQ(table.Reap(t0 + 30s + 1ns, 30s), 1u);
  EXPECT_TRUE(s->Ended());
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_NE(log.Lines().back().find("mcp: reaped 1 idle session(s), 0 live"), std::string::npos);
}

TEST(Sessions, AnOpenStreamIsNeverReaped) {
  SessionTable table;
  auto streamable = *table.Mint("2025-06-18", false, 0);
  auto legacy = *table.Mint("2024-11-05", true, 0);
  streamable->streaming = true;
  auto later = SessionClock::now() + 1h;
  EXPECT_EQ(table.Reap(later, 1s), 0u);
  streamable->streaming = false;
  // Only the streamable session goes. The legacy one never had the flag set; its transport alone
  // counts as an open stream.
  EXPECT_EQ(table.Reap(later, 1s), 1u);
  EXPECT_FALSE(legacy->Ended());
}

TEST(Sessions, TransportsFindOnlyTheirOwn) {
  SessionTable table;
  auto streamable = *table.Mint("2025-06-18", false, 0);
  auto legacy = *table.Mint("2024-11-05", true, 0);
  EXPECT_EQ(table.Lookup(streamable->id(), false), streamable);
  EXPECT_EQ(table.Lookup(streamable->id(), true), nullptr);
  EXPECT_EQ(table.Lookup(legacy->id(), false), nullptr);

  auto d = table.DropStream(legacy->id());
  EXPECT_TRUE(d.found);
  EXPECT_TRUE(d.legacy);
  EXPECT_FALSE(legacy->Ended());
  d = table.DropStream(streamable->id());
  EXPECT_TRUE(d.found && !d.legacy);
  EXPECT_TRUE(streamable->Ended());
  EXPECT_FALSE(table.DropStream(streamable->id()).found);

  EXPECT_TRUE(table.Drop(legacy->id()));
  EXPECT_FALSE(table.Drop(legacy->id()));
}

TEST(Sessions, QueueHoldsThirtyTwoAndWakesItsStream) {
  SessionTable table;
  auto s = *table.Mint("2024-11-05", true, 0);
  int wakes = 0;
  s->SetWaker([&] { ++wakes; });
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(s->Offer(std::to_string(i)));
  // A refused message does not wake the stream, so the count stays at 32.
  EXPECT_FALSE(s->Offer("33rd"));
  EXPECT_EQ(wakes, 32);
  std::string msg;
  ASSERT_TRUE(s->Take(msg));
  EXPECT_EQ(msg, "0");
  table.EndAll();
  EXPECT_TRUE(s->Ended());
  // The end of the session is the 33rd wake; the 31 messages still queued cause none.
  EXPECT_EQ(wakes, 33);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace mcp
