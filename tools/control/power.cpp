/*
 * Plans, schedules and withdraws a reboot or shutdown. planPower collects what stands in the way
 * as blockers and schedules nothing; powerDown makes that same plan first and hands the request to
 * the power controller only when no blocker came up. A confirmation is compared with the names
 * from hostNames. Cancelling needs no plan and goes straight to the controller.
 */
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "tools/control/internal.h"
#include "tools/core/args.h"

namespace tools::control {

std::vector<std::string> Control::hostNames() const {
  std::vector<std::string> names;
  auto add = [&names](std::string_view name) {
    std::string n(base::TrimSpace(name));
    if (n.empty()) return;
    // Keeps first-seen order, identity name first: "box.example.org" and "box" give two entries,
    // two equal names give one.
    for (const auto& have : names) {
      if (have == n) return;
    }
    names.push_back(std::move(n));
  };
  add(identityOf(d_).Hostname);
  if (d_.facts) {
    if (auto info = d_.facts->Info()) add(info->Hostname);
  }
  return names;
}

plan Control::planPower(std::string_view tool, const powerArgs& args) const {
  plan p;
  if (auto err = d_.power->Available()) {
    p.offered = false;
    p.block("not-offered", err.Text());
    return p;
  }
  auto names = hostNames();
  if (names.empty()) {
    p.block("no-host-name",
            "this host does not know its own name, so a confirmation cannot be checked and nothing is done; "
            "give the host a name (hostname in rc.conf) and restart the agent");
  } else if (args.Confirm.empty()) {
    p.block("confirm-missing",
            fmt::format("confirm: give this host's name ({}) to say this machine is the one you mean",
                        fmt::format("{}", fmt::join(names, " or "))));
  } else if (std::find(names.begin(), names.end(), args.Confirm) == names.end()) {
    // The match is exact. Host names were trimmed but confirm is not, so "BOX" and "box " both
    // fail for a host named box.
    p.block("confirm-mismatch",
            fmt::format(
                "confirm is {}, but this host is {}; nothing is done. If this is the machine you mean, send "
                "its name as confirm",
                base::QuoteN(args.Confirm, 80), fmt::format("{}", fmt::join(names, " or "))));
  }
  // Checked even after a confirm blocker, so one plan reports both.
  if (auto err = power::CheckReason(args.Reason)) p.block("bad-reason", err.Text());
  if (args.DelaySeconds < 0 || args.DelaySeconds > power::kMaxDelay.count()) {
    p.block("bad-delay",
            fmt::format("delaySeconds: {} is outside 0 to {}; give a whole number of seconds in that range",
                        args.DelaySeconds, power::kMaxDelay.count()));
    // Stops before Check and the would text, so a delay out of range never reaches the controller
    // and the plan describes no action.
    return p;
  }
  // at() throws for a tool that is not in the table, so callers may pass power tools only.
  const power::Action& action = powerActions().at(std::string(tool));
  const std::chrono::seconds delay(args.DelaySeconds);
  if (auto err = d_.power->Check(action, delay)) p.block("not-now", err.Text());
  // States the effective wait, not the one asked for: a delay of 0 reads as 5 seconds.
  p.would = fmt::format(
      "send {} to init (process 1) {} after accepting the request; init runs /etc/rc.shutdown, which stops "
      "every service, then {}. Until the signal is sent, {} withdraws it",
      power::SignalName(action), base::FormatSeconds(power::Effective(delay).count()),
      action == "reboot" ? "restarts the machine" : "halts the machine and turns it off",
      "host.power_cancel");
  return p;
}

base::Result<PowerReply> Control::powerDown(const mcp::Context* ctx, std::string_view tool,
                                            const powerArgs& args) const {
  plan p = planPower(tool, args);
  if (auto err = p.refusal()) {
    journal(ctx, tool, args.Confirm, "refused", err);
    return err;
  }
  const power::Action& action = powerActions().at(std::string(tool));
  auto scheduled =
      d_.power->Schedule(action, std::chrono::seconds(args.DelaySeconds), args.Reason, callerName(ctx));
  // A plan without blockers does not settle it: Schedule can still fail, which is journaled as
  // failed, not refused.
  if (!scheduled) {
    journal(ctx, tool, args.Confirm, "failed", scheduled.error());
    return scheduled.error();
  }
  journal(ctx, tool, args.Confirm, "scheduled", "");
  return PowerReply{reporter(), std::move(*scheduled), power::SignalName(action), "host.power_cancel"};
}

base::Result<PowerCancelReply> Control::powerCancel(const mcp::Context* ctx) const {
  auto got = d_.power->Cancel();
  if (!got) {
    journal(ctx, "host.power_cancel", "the pending request", "refused", got.error());
    return got.error();
  }
  // Nothing pending is a success with cancelled false, and leaves no journal line.
  if (got->cancelled) journal(ctx, "host.power_cancel", got->request.Action, "done", "");
  return PowerCancelReply{reporter(), got->cancelled, got->request};
}

}  // namespace tools::control
