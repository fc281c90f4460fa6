/*
 * Plans and carries out the service tools: list, status, start, stop, restart, enable and disable.
 * planService turns a tool and its arguments into a plan, and the handlers that take a service
 * name act on it only if refusal finds no blocker. Commands then go through runService, one at a
 * time, while enabling and disabling edit rc.conf through the services adapter. After a change the
 * service is read again, so the reply shows its new state, and the outcome is journaled; listing
 * and status write no journal line.
 */
#include <fmt/format.h>

#include "internal/base/text.h"
#include "tools/control/internal.h"
#include "tools/core/args.h"

namespace tools::control {

namespace {

const std::string kTimeLimit = base::FormatSeconds(kServiceTimeoutSeconds);

// These tools only read or edit files, so they stay offered when the runner is unavailable. Status
// is not among them, because it runs onestatus.
bool runsNothing(std::string_view tool) {
  return tool == "host.service_list" || tool == "host.service_enable" || tool == "host.service_disable";
}

}  // namespace

// Only the first blocker is told, so the order of the block calls decides which reason a caller
// sees.
base::Error plan::refusal() const {
  if (blockers.empty()) return {};
  return rcd::Refusal{blockers.front().ID, blockers.front().Message}.Err();
}

std::string excerpt(std::string_view output) {
  std::string_view t = base::TrimSpace(output);
  if (t.empty()) return "(it printed nothing)";
  constexpr size_t kKeep = 2000;
  if (t.size() <= kKeep) return std::string(t);
  // Counts bytes, not characters: of 4999 bytes the first 2999 go.
  std::string_view tail = t.substr(t.size() - kKeep);
  // Cutting may split a character at the start; bytes that are no text go.
  std::string kept;
  for (size_t i = 0; i < tail.size();) {
    auto [r, n] = base::DecodeRune(tail, i);
    // A replacement character one byte long marks a byte that did not decode; a real U+FFFD in the
    // output takes three bytes and is kept. The test covers the whole tail, not just its start.
    if (!(r == base::kReplacementChar && n == 1)) kept.append(tail.substr(i, n));
    // Moves on by at least one byte, so the loop ends even if nothing was decoded.
    i += n == 0 ? 1 : n;
  }
  return "... " + kept;
}

void Control::journal(const mcp::Context* ctx, std::string_view tool, std::string_view target,
                      std::string_view outcome, const base::Error& detail) const {
  journal(ctx, tool, target, outcome, detail ? detail.Text() : std::string());
}

void Control::journal(const mcp::Context* ctx, std::string_view tool, std::string_view target,
                      std::string_view outcome, std::string_view detail) const {
  if (!d_.logf) return;
  // The target and the caller's name come from outside, and the detail may hold command output, so
  // these are quoted to keep one event on one line.
  d_.logf(fmt::format("host: control: tool={} target={} by={} outcome={} detail={}", tool,
                      base::QuoteN(target, 160), base::Quote(callerName(ctx)), outcome, base::Quote(detail)));
}

// The checks run from general to particular, and the early returns end the plan where later steps
// would lack their input: no lookup without a valid name, no guard check without a service. From
// the guard on, blockers add up and the plan goes on, so a preflight can show the command along
// with what stops it.
plan Control::planService(std::string_view tool, std::string_view name, bool once, bool allowLockout) const {
  plan p;
  if (auto err = d_.services->Available()) {
    p.offered = false;
    p.block("not-offered", err.Text());
    return p;
  }
  if (!runsNothing(tool)) {
    if (auto err = d_.runner->Available()) {
      p.offered = false;
      p.block("not-offered", err.Text());
      return p;
    }
  }
  if (tool == "host.service_list") {
    p.would =
        "read the rc.d directories and rc.conf files and each service's pidfile; nothing is run or changed";
    return p;
  }
  if (auto err = rcd::CheckName(name)) {
    p.block("bad-name", err.Text());
    return p;
  }
  auto svc = d_.services->Get(name);
  if (!svc) {
    // A service that does not exist and one that could not be read get different ids, so a caller
    // can tell a wrong name from a failed lookup.
    p.block(svc.error().Is(rcd::ErrNoSuchService) ? "no-such-service" : "service-unreadable",
            svc.error().Text());
    return p;
  }
  p.service = std::move(*svc);
  p.service.Protected = d_.guard.ClassOf(p.service);
  // Comes before the verb is chosen, so a guard refusal precedes not-enabled and is the one a call
  // returns.
  if (auto refused = d_.guard.Check(p.service, guardVerb(tool), allowLockout))
    p.block(refused->ID, refused->Reason);

  if (tool == "host.service_status") {
    p.verb = "onestatus";
  } else if (tool == "host.service_start") {
    p.verb = startVerb(p, once, "start", "onestart");
    // Only a warning: the state was read without asking the service's own script, and may be
    // wrong.
    if (p.service.Running == "yes") {
      p.warn("already-running",
             fmt::format("{} appears to be running already, as process {}", p.service.Name, p.service.Pid));
    }
  } else if (tool == "host.service_stop") {
    // The one prefix makes rc skip the enable setting, so a service that runs without being
    // enabled can still be stopped.
    p.verb = "onestop";
    if (p.service.Running == "no") {
      p.warn("not-running", fmt::format("{} does not appear to be running", p.service.Name));
    }
  } else if (tool == "host.service_restart") {
    p.verb = startVerb(p, once, "restart", "onerestart");
  } else if (tool == "host.service_enable" || tool == "host.service_disable") {
    planEnable(p, tool == "host.service_enable");
    // Nothing is run, so the verb stays unset and the would text is the one from planEnable.
    return p;
  }
  p.would = fmt::format("run {} {} {} as the agent's account, with a clean environment, for at most {}",
                        kServicePath, p.service.Name, p.verb, kTimeLimit);
  return p;
}

svcrun::Verb Control::startVerb(plan& p, bool once, const char* plainVerb, const char* oneShot) const {
  // Tested first, so once passes over the enable setting altogether.
  if (once) return oneShot;
  // Without an rcvar there is nothing to enable, and the plain verb works.
  if (p.service.Rcvar.empty() || p.service.Enabled) return plainVerb;
  std::string why = p.service.Rcvar + " does not read as YES";
  if (!p.service.Note.empty()) why += ": " + p.service.Note;
  p.block("not-enabled",
          fmt::format(
              "{} is not enabled ({}), and rc does not start a service that is not. Enable it with {}, or "
              "pass once: true to do this without enabling it",
              p.service.Name, why, "host.service_enable"));
  // The verb is returned even when blocked, because the would text still names it.
  return plainVerb;
}

void Control::planEnable(plan& p, bool enable) const {
  const rcd::Service& s = p.service;
  if (s.Rcvar.empty()) {
    p.block("no-rcvar",
            fmt::format("{} has no enable setting to change: {}", s.Name,
                        s.Note.empty() ? "its script declares no rcvar, so rc runs it whenever its turn comes"
                                       : s.Note));
    return;
  }
  const char* value = enable ? "YES" : "NO";
  const char* word = enable ? "enable" : "disable";
  // For a service whose rcvar is sshd_enable, enabling reads: set sshd_enable="YES" in rc.conf.
  p.would = fmt::format(
      "set {}=\"{}\" in rc.conf, in the file that already sets it or else the first rc.conf, by an atomic "
      "rewrite that keeps the rest of the file; nothing is started or stopped",
      s.Rcvar, value);
  if (!s.Note.empty()) p.warn("uncertain-reading", s.Note);
  if (s.Enabled == enable) {
    // The d after the placeholder turns enable and disable into enabled and disabled. Asking for
    // the state already set is a warning, so the call still goes ahead.
    p.warn("no-change", fmt::format("{} is already {}d (from {})", s.Name, word,
                                    s.EnabledFrom.empty() ? "no setting" : s.EnabledFrom));
  }
  if (!enable && s.Running == "yes") {
    p.warn(
        "still-running",
        fmt::format("{} is running and will keep running; disabling only stops it starting at boot", s.Name));
  }
}

base::Result<ServiceListReply> Control::serviceList() const {
  auto list = d_.services->List();
  if (!list) return list.error();
  ServiceListReply r{reporter(), std::move(*list)};
  for (auto& s : r.Services) s.Protected = d_.guard.ClassOf(s);
  return r;
}

// Holds the lock until the command ends, so other callers wait their turn. A timeout becomes an
// error, but a non-zero exit status is returned as a result, since its meaning depends on the
// verb: status uses it as an answer.
base::Result<svcrun::Result> Control::runService(const plan& p) const {
  std::lock_guard lock(running_);
  auto r = d_.runner->Run(p.service.Name, p.verb);
  if (!r) return r.error();
  if (r->TimedOut) {
    return base::Error::New(
        fmt::format("{} {} did not finish within {} and was stopped; the service may be half-way, so ask {} "
                    "how it stands: {}",
                    p.service.Name, p.verb, kTimeLimit, "host.service_status", excerpt(r->Output)));
  }
  return r;
}

rcd::Service Control::after(const rcd::Service& planned) const {
  auto fresh = d_.services->Get(planned.Name);
  if (fresh) {
    fresh->Protected = d_.guard.ClassOf(*fresh);
    return std::move(*fresh);
  }
  // The action has already been carried out, so a failed reading must not turn it into an error.
  // The planned state is returned instead, with Running and Pid cleared because they may no longer
  // hold.
  rcd::Service s = planned;
  s.Running = "unknown";
  s.Pid = 0;
  s.Note = "the service could not be read again after the action, so this is how it stood before: " +
           fresh.error().Text();
  return s;
}

base::Result<ServiceStatusReply> Control::serviceStatus(std::string_view raw) const {
  serviceArgs a;
  if (auto err = decodeArgs(raw, a, controlRules(&controlParams().at("host.service_status")))) return err;
  plan p = planService("host.service_status", a.Name, a.Once, a.AllowLockout);
  if (auto err = p.refusal()) return err;
  auto run = runService(p);
  if (!run) return run.error();
  rcd::Service s = p.service;
  // Exit status 0 overrides the planned reading. A non-zero one counts as not running only if the
  // service has a pidfile; without one the planned reading stands.
  if (run->ExitCode == 0) {
    s.Running = "yes";
  } else if (!s.Pidfile.empty()) {
    s.Running = "no";
    s.Pid = 0;
  }
  return ServiceStatusReply{reporter(), std::move(s), std::move(*run)};
}

base::Result<ServiceActionReply> Control::serviceRun(const mcp::Context* ctx, std::string_view tool,
                                                     const serviceArgs& args) const {
  plan p = planService(tool, args.Name, args.Once, args.AllowLockout);
  if (auto err = p.refusal()) {
    journal(ctx, tool, args.Name, "refused", err);
    return err;
  }
  base::Error failed;
  rcd::Service again;
  auto run = runService(p);
  if (!run) {
    failed = run.error();
  } else {
    again = after(p.service);
    // A stop that exits non-zero still succeeds if the service now reads as not running: exit
    // status 1 with Running "no" is done, with "unknown" it is failed.
    bool stopped = tool == "host.service_stop" && again.Running == "no";
    if (run->ExitCode != 0 && !stopped) {
      failed = base::Error::New(fmt::format("{} {} failed with exit status {}: {}", p.service.Name, p.verb,
                                            run->ExitCode, excerpt(run->Output)));
    }
  }
  if (failed) {
    journal(ctx, tool, args.Name, "failed", failed);
    return failed;
  }
  journal(ctx, tool, args.Name, "done", "");
  return ServiceActionReply{reporter(), guardVerb(tool), p.verb, std::move(again), std::move(*run)};
}

base::Result<ServiceEnableReply> Control::serviceEnable(const mcp::Context* ctx, std::string_view tool,
                                                        const serviceArgs& args) const {
  plan p = planService(tool, args.Name, args.Once, args.AllowLockout);
  if (auto err = p.refusal()) {
    journal(ctx, tool, args.Name, "refused", err);
    return err;
  }
  rcd::Change change;
  base::Made made;
  if (auto err = d_.services->SetEnabled(p.service.Name, tool == "host.service_enable", change, made)) {
    // A write that landed but does not read back as asked is told with
    // what failed after it too.
    if (!made.Warnings.empty()) err = base::Fail("{}; {}", base::Cause(err), made.WarningText());
    journal(ctx, tool, args.Name, "failed", err);
    return err;
  }
  // The change was made, so what failed after it goes into the detail and the reply as warnings.
  journal(ctx, tool, args.Name, "done", made.WarningText());
  return ServiceEnableReply{reporter(), after(p.service), change, WarningsOf(made)};
}

}  // namespace tools::control
