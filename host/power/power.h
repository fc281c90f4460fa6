// Reboot and power-off through init: FreeBSD's init reboots on SIGINT and
// powers off on SIGUSR2, after running /etc/rc.shutdown. The controller keeps
// at most one such request pending behind a delay, so that it can be seen and
// withdrawn until the signal is actually sent, and checks everything itself
// (action, delay, reason, whether init can be signalled, whether a request is
// already pending), so no caller can schedule a bad request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"

namespace power {

// The sentinel of every "power control is not available" error.
extern const base::Error ErrUnavailable;

// What init is asked to do: "reboot" or "poweroff".
using Action = std::string;

// Limits the controller applies.
inline constexpr std::chrono::seconds kMaxDelay{86400};
inline constexpr std::chrono::seconds kGrace{5};
inline constexpr size_t kMaxReason = 200;  // characters

// The signal init takes for an action: SIGINT to reboot, SIGUSR2 to power off.
base::Result<int> SignalFor(std::string_view action);
// "SIGINT", "SIGUSR2", or "" for anything else.
std::string SignalName(std::string_view action);
// The delay actually waited: at least the grace.
std::chrono::seconds Effective(std::chrono::seconds delay);
// The empty reason passes; otherwise one line of at most 200 printable
// characters.
base::Error CheckReason(std::string_view reason);

class Init {
 public:
  virtual ~Init() = default;
  // Absent when init can be signalled, else why not.
  virtual base::Error Available() const = 0;
  virtual base::Error Signal(std::string_view action) const = 0;
};

// Init reached through three operations; a missing one means this build
// cannot signal init at all.
class InitProcess : public Init {
 public:
  std::function<base::Error(int pid, int sig)> Kill;
  std::function<unsigned()> Euid;
  std::function<base::Result<bool>()> Jailed;

  base::Error Available() const override;
  // Checks availability again at the moment of sending, so a change of user
  // or jail since the request was scheduled fails the send.
  base::Error Signal(std::string_view action) const override;
};

// The platform's init adapter (see the platform files for what it does on
// each system).
std::shared_ptr<InitProcess> Default();

// One scheduled request.
struct Pending {
  power::Action Action{};
  base::Time At{};  // when the signal is due, shown in the machine's zone
  std::string Reason{};
  std::string RequestedBy{};
  bool Sent = false;  // init has accepted the signal

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("action", &Pending::Action), F("at", &Pending::At, jsonio::kLocalZone),
                      F("reason", &Pending::Reason), F("requested_by", &Pending::RequestedBy),
                      F("sent", &Pending::Sent)};
  }
};

// A one-shot timer: runs fn once after the delay unless stopped first. The
// stop function says whether it stopped the timer before it fired.
using After = std::function<std::function<bool()>(std::chrono::seconds delay, std::function<void()> fn)>;
using Clock = std::function<base::Time()>;
using Logf = std::function<void(const std::string&)>;

// The platform's timer: one thread that waits out the delay.
After PlatformAfter();

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  Controller(std::shared_ptr<Init> init, After after, Clock now, Logf logf);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  base::Error Available() const { return init_->Available(); }
  // Whether action may be scheduled now with delay.
  base::Error Check(std::string_view action, std::chrono::seconds delay) const;
  base::Result<Pending> Schedule(std::string_view action, std::chrono::seconds delay, std::string_view reason,
                                 std::string_view requestedBy);
  // The pending request, if any.
  std::optional<Pending> Current() const;

  struct Cancelled {
    Pending request{};
    bool cancelled = false;
  };
  // Withdraws the pending request unless init has been or is being asked.
  base::Result<Cancelled> Cancel();

 private:
  void fire(const std::shared_ptr<Pending>& request);
  base::Error busy(const Pending& p) const;

  std::shared_ptr<Init> init_;
  After after_;
  Clock now_;
  Logf logf_;
  mutable std::mutex mu_;
  std::shared_ptr<Pending> pending_;  // the timer holds the request it was started for
  std::function<bool()> stop_;
  bool sending_ = false;
};

// A controller over init with the platform's timer, the system clock and
// the process log.
std::shared_ptr<Controller> NewController(std::shared_ptr<Init> init);
// The same with the timer, clock and log given (tests).
std::shared_ptr<Controller> NewControllerWith(std::shared_ptr<Init> init, After after, Clock now, Logf logf);

}  // namespace power
