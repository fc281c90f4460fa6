/*
 * Tests the power controller without signalling the real init. InitProcess is given lambdas for
 * its operations, and the controller runs over a fake init, a hand-fired timer, a fixed clock and
 * a captured log, so delays pass instantly and log lines can be compared exactly. One test uses a
 * second thread to hold a send halfway, and the platform's timer is tested with real threads.
 * Expected times are formatted with the same function as the code, which keeps the tests
 * independent of the machine's zone.
 */
#include "host/power/power.h"

#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/jsonio/encode.h"

namespace power {
namespace {

using std::chrono::seconds;

// Each failing row breaks one condition and meets those checked before it. Every refusal must also
// match ErrUnavailable through Is, not just by its text.
TEST(Available, FirstFailingCheckWins) {
  auto ok = [](int, int) -> base::Error { return {}; };
  struct Case {
    std::string name;
    bool withKill;
    unsigned uid;
    base::Result<bool> jailed;
    std::string want;
  };
  const Case cases[] = {
      {"no_kill", false, 0, false, "power control is not available: this build has no way to signal init"},
      {"not_root", true, 1001, false,
       "power control is not available: the agent runs as uid 1001, and only root may signal init"},
      {"jail_test_fails", true, 0, base::Error::New("sysctl: boom"),
       "power control is not available: could not tell whether the agent is in a jail: sysctl: boom"},
      {"jailed", true, 0, true,
       "power control is not available: the agent runs in a jail, which cannot reboot or power off its host"},
      {"available", true, 0, false, ""},
  };
  for (const auto& c : cases) {
    InitProcess p;
    if (c.withKill) p.Kill = ok;
    p.Euid = [uid = c.uid] { return uid; };
    p.Jailed = [j = c.jailed] { return j; };
    base::Error err = p.Available();
    EXPECT_EQ(err.Text(), c.want) << c.name;
    if (err) {
      EXPECT_TRUE(err.Is(ErrUnavailable)) << c.name;
    }
  }
}

// Kill records the call before answering, so the list holds the accepted SIGINT and the refused
// SIGUSR2. The unknown action and the attempt as uid 5 must leave no entry.
TEST(InitProcess, SignalsProcessOneOnlyWhenAvailable) {
  std::vector<std::pair<int, int>> sent;
  InitProcess p;
  p.Kill = [&](int pid, int sig) -> base::Error {
    sent.emplace_back(pid, sig);
    return sig == SIGUSR2 ? base::Error::New("operation not permitted") : base::Error{};
  };
  p.Euid = [] { return 0u; };
  p.Jailed = [] { return base::Result<bool>(false); };
  // An error converts to true, so false here means that the signal was accepted.
  EXPECT_FALSE(p.Signal("reboot"));
  EXPECT_EQ(p.Signal("poweroff").Text(), "signalling init: operation not permitted");
  EXPECT_EQ(p.Signal("halt").Text(), "\"halt\" is not a power action; the actions are reboot and poweroff");
  p.Euid = [] { return 5u; };
  EXPECT_TRUE(p.Signal("reboot").Is(ErrUnavailable));
  EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{1, SIGINT}, {1, SIGUSR2}}));
}

TEST(Actions, SignalsAndNames) {
  EXPECT_EQ(*SignalFor("reboot"), SIGINT);
  EXPECT_EQ(*SignalFor("poweroff"), SIGUSR2);
  EXPECT_EQ(SignalName("reboot"), "SIGINT");
  EXPECT_EQ(SignalName("poweroff"), "SIGUSR2");
  for (const char* bad : {"halt", "Reboot", ""}) {
    EXPECT_EQ(SignalFor(bad).error().Text(),
              base::Quote(bad) + " is not a power action; the actions are reboot and poweroff");
    EXPECT_EQ(SignalName(bad), "");
  }
  EXPECT_EQ(Effective(seconds(0)), seconds(5));
  EXPECT_EQ(Effective(seconds(3)), seconds(5));
  EXPECT_EQ(Effective(seconds(6)), seconds(6));
}

TEST(CheckReason, OneLineOfPrintableText) {
  // Each step adds one two-byte letter, so e200 is 400 bytes but 200 characters and passes; one
  // more character makes e201 fail.
  std::string e200, e201;
  for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";
  e201 = e200 + "x";
  struct Case {
    std::string reason, want;
  };
  // The last row is both too long and undecodable, and must be reported as not text because
  // decoding comes first. The no-break space row shows that a character can be valid text and
  // still not count as printable.
  const Case cases[] = {
      {"", ""},
      {"kernel update", ""},
      {e200, ""},
      {e201, "reason: 201 characters is more than the 200 allowed"},
      {"two\nlines", "reason: must be one line of printable text"},
      {"a\tb", "reason: must be one line of printable text"},
      {"no\xc2\xa0"
       "break",
       "reason: must be one line of printable text"},
      {std::string(300, '\xff'), "reason: must be text"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckReason(c.reason).Text(), c.want) << c.reason;
}

// An init that records what it was asked and can hold a send until told.
struct FakeInit : Init {
  base::Error available;
  base::Error fail;
  // Mutable because Signal is const in the interface, yet has to record the call.
  mutable std::vector<std::string> asked;
  // A promise can be set only once, so a test that holds sends may let Signal run just one time.
  mutable std::promise<void> entered;
  // Left without a state by default, in which case Signal returns at once.
  std::shared_future<void> release;

  base::Error Available() const override { return available; }
  base::Error Signal(std::string_view action) const override {
    asked.emplace_back(action);
    if (release.valid()) {
      entered.set_value();
      release.wait();
    }
    return fail;
  }
};

// A timer the test fires by hand.
struct ManualTimer {
  std::function<void()> fn;
  seconds delay{-1};
  int stops = 0;

  // The returned functions keep a pointer to this object, so it must outlive the controller that
  // uses them.
  After after() {
    return [this](seconds d, std::function<void()> f) {
      delay = d;
      fn = std::move(f);
      return std::function<bool()>([this] {
        // Counts the call and claims success even after fn has run, so the controller has to
        // reject late timers by its own state.
        ++stops;
        return true;
      });
    };
  }
};

class Control : public testing::Test {
 protected:
  // The controller is declared last and so destroyed first: its destructor may call the timer's
  // stop function, and its lambdas use now and log.
  std::shared_ptr<FakeInit> init = std::make_shared<FakeInit>();
  ManualTimer timer;
  std::vector<std::string> log;
  base::Time now = base::Time::FromUnix(1792397103);
  std::shared_ptr<Controller> c = NewControllerWith(
      init, timer.after(), [this] { return now; }, [this](const std::string& l) { log.push_back(l); });
};

// A full day is still allowed and one second more is not. The calls with two faults fix the order:
// action before delay, and reason before availability. None of the refusals may write to the log.
TEST_F(Control, ChecksDelayAndAvailability) {
  EXPECT_FALSE(c->Check("reboot", seconds(86400)));
  EXPECT_EQ(c->Check("reboot", seconds(86401)).Text(), "delay: 24h0m1s is outside 0 to 24h0m0s");
  EXPECT_EQ(c->Check("reboot", seconds(-1)).Text(), "delay: -1s is outside 0 to 24h0m0s");
  EXPECT_EQ(c->Check("halt", seconds(-1)).Text(),
            "\"halt\" is not a power action; the actions are reboot and poweroff");
  init->available = base::Error::New("power control is not available: no");
  EXPECT_EQ(c->Check("reboot", seconds(0)).Text(), "power control is not available: no");
  EXPECT_EQ(c->Schedule("reboot", seconds(0), "", "x").error().Text(), "power control is not available: no");
  EXPECT_EQ(c->Schedule("reboot", seconds(0), "a\nb", "x").error().Text(),
            "reason: must be one line of printable text");
  EXPECT_TRUE(log.empty());
}

TEST_F(Control, ScheduleFireAndTheStatesAfter) {
  auto p = c->Schedule("reboot", seconds(0), "kernel update", "agent:ops");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // The requested 0 s reaches the timer as the 5 s grace, and the due time shown to the caller
  // includes it.
  EXPECT_EQ(timer.delay, seconds(5));
  EXPECT_EQ(p->At, now.Add(seconds(5)));
  EXPECT_FALSE(p->Sent);
  const std::string at = base::FormatRFC3339Local(p->At, false);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "host: power: reboot scheduled for " + at + " by \"agent:ops\", reason \"kernel update\"");

  EXPECT_EQ(c->Schedule("poweroff", seconds(60), "", "x").error().Text(),
            "a reboot is already scheduled for " + at + "; cancel it first");
  EXPECT_EQ(c->Check("poweroff", seconds(60)).Text(),
            "a reboot is already scheduled for " + at + "; cancel it first");

  // Runs the whole send on this thread, so its result can be checked straight away.
  timer.fn();
  EXPECT_EQ(init->asked, std::vector<std::string>{"reboot"});
  ASSERT_TRUE(c->Current());
  EXPECT_TRUE(c->Current()->Sent);
  EXPECT_EQ(c->Cancel().error().Text(), "init has already been asked to reboot; it cannot be cancelled");
  // A successful send logs nothing more, so the line written before asking init is still the last.
  EXPECT_EQ(log.back(),
            "host: power: asking init to reboot (requested by \"agent:ops\", reason \"kernel update\")");
}

TEST_F(Control, CancelWinsOverALateTimer) {
  auto none = c->Cancel();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->cancelled);
  EXPECT_TRUE(log.empty());

  ASSERT_TRUE(c->Schedule("poweroff", seconds(60), "", "x").ok());
  // A copy is needed because the next Schedule overwrites timer.fn, and the old function is called
  // again after that.
  auto fired = timer.fn;
  auto got = c->Cancel();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->cancelled);
  EXPECT_EQ(got->request.Action, "poweroff");
  EXPECT_EQ(timer.stops, 1);
  EXPECT_EQ(log.back(), "host: power: poweroff scheduled for " +
                            base::FormatRFC3339Local(now.Add(seconds(60)), false) + " was cancelled");
  fired();  // the timer had already expired: its request is gone
  EXPECT_TRUE(init->asked.empty());
  EXPECT_FALSE(c->Current());

  // A new request after a cancel is a new one; the old timer still sends nothing.
  ASSERT_TRUE(c->Schedule("reboot", seconds(10), "", "x").ok());
  // The old function still holds the cancelled request, which is a different object from the
  // pending one, so the new reboot is not sent early.
  fired();
  EXPECT_TRUE(init->asked.empty());
}

TEST_F(Control, AFailedSendLeavesNothingPending) {
  init->fail = base::Error::New("signalling init: operation not permitted");
  ASSERT_TRUE(c->Schedule("reboot", seconds(0), "", "x").ok());
  timer.fn();
  EXPECT_EQ(log.back(), "host: power: reboot FAILED: signalling init: operation not permitted");
  EXPECT_FALSE(c->Current());
  // Scheduling again succeeds only if the failed send cleared both the pending request and the
  // sending flag's effect on it.
  EXPECT_TRUE(c->Schedule("reboot", seconds(0), "", "x").ok());
}

TEST_F(Control, WhileSendingNothingCanBeCancelledOrScheduled) {
  std::promise<void> release;
  init->release = release.get_future().share();
  ASSERT_TRUE(c->Schedule("reboot", seconds(0), "", "x").ok());
  // The send needs its own thread because the fake's Signal blocks until release is set.
  std::thread firing(timer.fn);
  // Once Signal has been entered, sending_ is known to be set, so the answers below do not depend
  // on timing. They would hang if the controller held its lock during the send.
  init->entered.get_future().wait();
  EXPECT_EQ(c->Cancel().error().Text(),
            "init is being asked to reboot at this moment; it is too late to cancel");
  EXPECT_TRUE(c->Schedule("reboot", seconds(0), "", "x").error().Text().find("already scheduled") !=
              std::string::npos);
  release.set_value();
  // Sent is set only after Signal returns, so the thread must finish before it is read.
  firing.join();
  EXPECT_TRUE(c->Current()->Sent);
}

TEST(PlatformAfter, FiresOnceOrIsStopped) {
  After after = PlatformAfter();
  std::promise<void> ran;
  auto stop = after(seconds(0), [&] { ran.set_value(); });
  // The 10 s only bound a failure; a working timer ends the wait almost at once.
  ASSERT_EQ(ran.get_future().wait_for(seconds(10)), std::future_status::ready);
  // The timer marks itself fired before it runs the function, so once ran is set the answer is
  // certain to be false.
  EXPECT_FALSE(stop()) << "a fired timer cannot be stopped";

  bool late = false;
  auto stop2 = after(seconds(3600), [&] { late = true; });
  // Stopping also ensures that the waiting thread leaves without calling the lambda, which refers
  // to a local variable of this test.
  EXPECT_TRUE(stop2());
  EXPECT_FALSE(late);
}

// Unset fields are written out rather than dropped, so a reader finds the same keys whether or not
// a request is pending.
TEST(Pending, NothingPendingReadsAsTheZeroTime) {
  EXPECT_EQ(*jsonio::Encode(Pending{}),
            R"({"action":"","at":"0001-01-01T00:00:00Z","reason":"","requested_by":"","sent":false})");
}

}  // namespace
}  // namespace power
