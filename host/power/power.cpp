/*
 * Carries a reboot or power-off request from its checks, through a delay, to a signal sent to
 * process 1. Schedule stores the request and starts a timer; the timer calls fire, which asks init
 * and then either marks the request sent or drops it. Cancel can withdraw the request until fire
 * has claimed it. The request, the stop function and the sending flag are shared between callers
 * and the timer's thread, and mu_ guards them. A request that init accepted stays pending, so
 * nothing further can be scheduled on that controller.
 */
#include "host/power/power.h"

#include <condition_variable>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace power {

namespace {

std::string duration(std::chrono::seconds d) { return base::FormatSeconds(d.count()); }

std::string secondText(base::Time t) { return base::FormatRFC3339Local(t, false); }

}  // namespace

const base::Error ErrUnavailable = base::Error::New("power control is not available");

// The match is exact and case-sensitive, so "Reboot" is refused like any unknown word.
base::Result<int> SignalFor(std::string_view action) {
  if (action == "reboot") return SIGINT;
  if (action == "poweroff") return SIGUSR2;
  return base::Error::New(fmt::format("{} is not a power action; the actions are {} and {}",
                                      base::QuoteN(action, 40), "reboot", "poweroff"));
}

std::string SignalName(std::string_view action) {
  if (action == "reboot") return "SIGINT";
  if (action == "poweroff") return "SIGUSR2";
  return "";
}

// A shorter delay is raised, not refused: 0 s and 3 s both become 5 s, while 6 s stays 6 s.
std::chrono::seconds Effective(std::chrono::seconds delay) { return std::max(delay, kGrace); }

// The checks run as whole passes, so the first broken rule in the order text, length, printable
// decides the message. Length counts characters, not bytes: 200 two-byte letters are 400 bytes and
// pass.
base::Error CheckReason(std::string_view reason) {
  size_t count = 0;
  for (size_t i = 0; i < reason.size();) {
    auto [r, n] = base::DecodeRune(reason, i);
    // The width tells a bad byte from a real U+FFFD in the input, which takes three bytes in UTF-8
    // and is valid text.
    if (r == base::kReplacementChar && n == 1) return base::Error::New("reason: must be text");
    i += n;
    ++count;
  }
  if (count > kMaxReason) {
    return base::Error::New(
        fmt::format("reason: {} characters is more than the {} allowed", count, kMaxReason));
  }
  for (size_t i = 0; i < reason.size();) {
    auto [r, n] = base::DecodeRune(reason, i);
    if (!base::IsPrint(r)) return base::Error::New("reason: must be one line of printable text");
    i += n;
  }
  return {};
}

// The operations are tested for presence first, because calling an empty std::function throws.
// Each refusal wraps ErrUnavailable as its cause, so callers can recognise it with Is whatever the
// detail says.
base::Error InitProcess::Available() const {
  if (!Kill || !Euid || !Jailed)
    return base::Fail("{}: this build has no way to signal init", base::Cause(ErrUnavailable));
  if (unsigned uid = Euid(); uid != 0) {
    return base::Fail("{}: the agent runs as uid {}, and only root may signal init",
                        base::Cause(ErrUnavailable), uid);
  }
  auto jailed = Jailed();
  // This asks whether the jail test itself worked; its answer is read below. A failed test counts
  // as unavailable, not as "no jail".
  if (!jailed) {
    return base::Fail("{}: could not tell whether the agent is in a jail: {}", base::Cause(ErrUnavailable),
                        jailed.error());
  }
  if (*jailed) {
    return base::Fail("{}: the agent runs in a jail, which cannot reboot or power off its host",
                        base::Cause(ErrUnavailable));
  }
  return {};
}

// The action is resolved before availability, so an unknown action is named as such even where
// init cannot be signalled.
base::Error InitProcess::Signal(std::string_view action) const {
  auto sig = SignalFor(action);
  if (!sig) return sig.error();
  if (auto err = Available()) return err;
  if (auto err = Kill(1, *sig)) return base::Fail("signalling init: {}", base::Cause(err));
  return {};
}

After PlatformAfter() {
  return [](std::chrono::seconds delay, std::function<void()> fn) -> std::function<bool()> {
    struct state {
      std::mutex mu;
      std::condition_variable cv;
      bool stopped = false;
      bool fired = false;
    };
    // The timer thread and the stop function share ownership of the state, so either may outlast
    // the other.
    auto s = std::make_shared<state>();
    // The steady clock keeps the wait unaffected by changes to the system time.
    const auto due = std::chrono::steady_clock::now() + delay;
    std::thread([s, due, fn = std::move(fn)] {
      {
        std::unique_lock lock(s->mu);
        // The wait returns the predicate's value: true means stopped, false means the time came.
        // Spurious wakeups go back to waiting.
        if (s->cv.wait_until(lock, due, [&] { return s->stopped; })) return;
        s->fired = true;
      }
      // Runs after the state's lock is released, so fn may take the controller's lock, or call
      // stop, without a deadlock.
      fn();
    }).detach();
    return [s] {
      std::lock_guard lock(s->mu);
      if (s->fired) return false;
      s->stopped = true;
      s->cv.notify_all();
      return true;
    };
  };
}

Controller::Controller(std::shared_ptr<Init> init, After after, Clock now, Logf logf)
    : init_(std::move(init)), after_(std::move(after)), now_(std::move(now)), logf_(std::move(logf)) {}

Controller::~Controller() {
  // A timer still waiting must not outlive the controller it would call.
  std::lock_guard lock(mu_);
  if (stop_) stop_();
}

// Takes no lock itself: its callers hold mu_, which is not recursive.
base::Error Controller::busy(const Pending& p) const {
  return base::Error::New(
      fmt::format("a {} is already scheduled for {}; cancel it first", p.Action, secondText(p.At)));
}

base::Error Controller::Check(std::string_view action, std::chrono::seconds delay) const {
  if (auto sig = SignalFor(action); !sig) return sig.error();
  if (delay < std::chrono::seconds::zero() || delay > kMaxDelay) {
    return base::Error::New(
        fmt::format("delay: {} is outside 0 to {}", duration(delay), duration(kMaxDelay)));
  }
  if (auto err = Available()) return err;
  std::lock_guard lock(mu_);
  if (pending_) return busy(*pending_);
  return {};
}

base::Result<Pending> Controller::Schedule(std::string_view action, std::chrono::seconds delay,
                                           std::string_view reason, std::string_view requestedBy) {
  // The reason is judged before the action, delay and availability, so a bad reason is reported
  // even when init is unavailable.
  if (auto err = CheckReason(reason)) return err;
  if (auto err = Check(action, delay)) return err;
  std::lock_guard lock(mu_);
  // Another request may have been scheduled since the check.
  if (pending_) return busy(*pending_);
  const auto effective = Effective(delay);
  auto p = std::make_shared<Pending>(Pending{std::string(action), now_().Add(effective), std::string(reason),
                                             std::string(requestedBy), false});
  pending_ = p;
  // A weak pointer keeps a waiting timer from prolonging the controller's life; if the controller
  // is gone when the timer fires, nothing is sent.
  std::weak_ptr<Controller> self = weak_from_this();
  // mu_ is held here, so the timer must not run the function before returning; a timer that fires
  // early on another thread waits in fire until Schedule is done.
  stop_ = after_(effective, [self, p] {
    if (auto c = self.lock()) c->fire(p);
  });
  logf_(fmt::format("host: power: {} scheduled for {} by {}, reason {}", p->Action, secondText(p->At),
                    base::Quote(p->RequestedBy), base::Quote(p->Reason)));
  return *p;
}

void Controller::fire(const std::shared_ptr<Pending>& request) {
  {
    std::lock_guard lock(mu_);
    // Pointers are compared, not contents, so a late timer of a cancelled request cannot send a
    // newer one, even an identical one.
    if (pending_ != request || sending_) return;
    sending_ = true;
  }
  logf_(fmt::format("host: power: asking init to {} (requested by {}, reason {})", request->Action,
                    base::Quote(request->RequestedBy), base::Quote(request->Reason)));
  // Outside the lock, so that a cancel meanwhile gets its answer at once.
  base::Error err = init_->Signal(request->Action);
  std::lock_guard lock(mu_);
  sending_ = false;
  if (err) {
    logf_(fmt::format("host: power: {} FAILED: {}", request->Action, err.Text()));
    // Dropping the failed request lets a new one be scheduled.
    pending_.reset();
    stop_ = nullptr;
    return;
  }
  // pending_ still points to this same object, since Cancel refuses while sending_ is set, so
  // Current and Cancel see the change.
  request->Sent = true;
}

std::optional<Pending> Controller::Current() const {
  std::lock_guard lock(mu_);
  if (!pending_) return std::nullopt;
  return *pending_;
}

base::Result<Controller::Cancelled> Controller::Cancel() {
  std::lock_guard lock(mu_);
  // Having nothing to cancel is a success with cancelled false, not an error.
  if (!pending_) return Cancelled{};
  if (pending_->Sent) {
    return base::Error::New(
        fmt::format("init has already been asked to {}; it cannot be cancelled", pending_->Action));
  }
  if (sending_) {
    return base::Error::New(
        fmt::format("init is being asked to {} at this moment; it is too late to cancel", pending_->Action));
  }
  // The answer can be ignored: a timer that has already fired but is waiting for mu_ finds
  // pending_ changed and gives up.
  if (stop_) stop_();
  Pending withdrawn = *pending_;
  pending_.reset();
  stop_ = nullptr;
  logf_(fmt::format("host: power: {} scheduled for {} was cancelled", withdrawn.Action,
                    secondText(withdrawn.At)));
  return Cancelled{withdrawn, true};
}

std::shared_ptr<Controller> NewControllerWith(std::shared_ptr<Init> init, After after, Clock now, Logf logf) {
  return std::make_shared<Controller>(std::move(init), std::move(after), std::move(now), std::move(logf));
}

std::shared_ptr<Controller> NewController(std::shared_ptr<Init> init) {
  return NewControllerWith(
      std::move(init), PlatformAfter(), [] { return base::Time::Now(); },
      [](const std::string& line) { base::Log(line); });
}

}  // namespace power
