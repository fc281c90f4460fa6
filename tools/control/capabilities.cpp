/*
 * Answers two questions about the control tools: what this host offers, and what one call would
 * do. capabilities() asks each adapter once whether it works and hands those errors to the table
 * of tools, where the first one present becomes the reason a tool is not offered. preflight()
 * decodes the arguments, refuses a malformed call with an error, and otherwise returns the plan
 * for it, in which a refusal is an ordinary reply with blockers.
 */
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "tools/control/internal.h"
#include "tools/core/args.h"

namespace tools::control {

namespace {

// The first error present, in the order given.
const base::Error* firstOf(std::initializer_list<const base::Error*> errs) {
  for (const auto* e : errs) {
    if (e != nullptr && *e) return e;
  }
  return nullptr;
}

// blockedBy is in order of precedence: with services and runner both failing, the reason given is
// that of services. An empty list means the tool is offered whatever the adapters say.
Capability row(std::string tool, bool changes, bool preflight,
               std::initializer_list<const base::Error*> blockedBy) {
  Capability c{std::move(tool), changes, true, "", preflight};
  if (const base::Error* e = firstOf(blockedBy)) {
    c.Offered = false;
    c.Reason = e->Text();
  }
  return c;
}

}  // namespace

CapabilitiesReply Control::capabilities() const {
  base::Error facts;
  if (!d_.facts) {
    facts = base::Error::New("host facts are not available: no facts adapter was built");
  } else if (auto info = d_.facts->Info(); !info) {
    facts = info.error();
  }
  const base::Error services = d_.services->Available();
  const base::Error runner = d_.runner->Available();
  const base::Error power = d_.power->Available();
  const base::Error owners = availableOf(d_.owners, pkgowner::ErrUnavailable);
  const base::Error packages = availableOf(d_.packages, pkginventory::ErrUnavailable);
  const base::Error recorder = d_.usage ? d_.usage->Available() : usage::NoRecorder();

  CapabilitiesReply r;
  r.Agent = reporter();
  r.Tools = {
      row("host.capabilities", false, false, {}),
      row("host.preflight", false, false, {}),
      row("host.service_list", false, true, {&services}),
      row("host.service_status", false, true, {&services, &runner}),
      row("host.service_start", true, true, {&services, &runner}),
      row("host.service_stop", true, true, {&services, &runner}),
      row("host.service_restart", true, true, {&services, &runner}),
      row("host.service_enable", true, true, {&services}),
      row("host.service_disable", true, true, {&services}),
      row("host.reboot", true, true, {&power}),
      row("host.shutdown", true, true, {&power}),
      row("host.power_cancel", true, false, {&power}),
      row("host.artifacts", false, false, {}),
      row("host.artifact_sync", true, false, {}),
      row("host.info", false, false, {&facts}),
      row("host.storage", false, false, {&facts}),
      row("host.package_owner", false, false, {&owners}),
      row("host.packages", false, false, {&packages}),
      row("host.metrics_now", false, false, {&recorder}),
      row("host.metrics_history", false, false, {&recorder}),
  };
  // Byte order differs from the order above: host.artifact_sync moves ahead of host.artifacts,
  // because '_' sorts before 's'.
  std::sort(r.Tools.begin(), r.Tools.end(),
            [](const Capability& a, const Capability& b) { return a.Tool < b.Tool; });

  // These are the three tools that take allowLockout in controlParams(), so the two lists have to
  // change together.
  const std::vector<std::string> refused = {"host.service_stop", "host.service_restart",
                                            "host.service_disable"};
  for (const auto& name : d_.guard.Self) r.Protected.push_back({name, "self", refused, ""});
  for (const auto& name : d_.guard.Lockout) r.Protected.push_back({name, "lockout", refused, "allowLockout"});
  r.Limits =
      control::Limits{kServiceTimeoutSeconds, kServiceOutputBytes, static_cast<int>(power::kGrace.count()),
                      static_cast<int>(power::kMaxDelay.count()), static_cast<int>(power::kMaxReason)};
  r.ConfirmWith = hostNames();
  r.Usage = usage::CapabilityOf(d_.usage.get());
  return r;
}

base::Result<PreflightReply> Control::preflight(std::string_view raw,
                                                const std::vector<std::string>& tools) const {
  preflightArgs a;
  if (auto err = decodeArgs(raw, a, controlRules())) return err;
  std::map<std::string, jsonio::Verbatim> sent;
  // Decoded a second time to learn which names were sent, which the filled struct does not show.
  // once: false sent for host.service_stop can look like once left out, yet strayArgument still
  // finds it.
  if (auto err = decodeArgs(raw, sent)) return err;
  if (a.Action.empty())
    return base::Error::New("action: which tool? One of " + fmt::format("{}", fmt::join(tools, ", ")));
  if (std::find(tools.begin(), tools.end(), a.Action) == tools.end()) {
    return base::Error::New(fmt::format("action: {} is not a tool this answers for; one of {}",
                                        base::QuoteN(a.Action, 80),
                                        fmt::format("{}", fmt::join(tools, ", "))));
  }
  if (std::string stray = strayArgument(a.Action, sent); !stray.empty()) {
    return base::Error::New(
        fmt::format("arguments: {} is not an argument of {}; send only the arguments in its input schema",
                    base::QuoteN(stray, 40), a.Action));
  }
  // Every listed tool that is not a power action goes to planService, host.service_list included,
  // so a new kind of tool needs its own branch here.
  plan p = powerActions().count(a.Action) != 0
               ? planPower(a.Action, powerArgs{a.Confirm, a.DelaySeconds, a.Reason})
               : planService(a.Action, a.Name, a.Once, a.AllowLockout);
  PreflightReply r;
  r.Agent = reporter();
  r.Action = a.Action;
  r.Offered = p.offered;
  // Worked out before the blockers are moved from p; afterwards the list could read as empty and a
  // refused call as viable.
  r.Viable = p.offered && p.blockers.empty();
  r.Would = p.would;
  r.Blockers = std::move(p.blockers);
  r.Warnings = std::move(p.warnings);
  return r;
}

}  // namespace tools::control
