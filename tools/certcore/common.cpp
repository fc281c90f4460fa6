// The dependencies record's derived values, the plan's refusal, the rule
// for dry_run and confirm, and the object's journal and preflight answer.
#include <algorithm>

#include <fmt/format.h>

#include "acme/server/endpoint/endpoint.h"
#include "host/rcd/names.h"
#include "internal/base/text.h"
#include "tools/certcore/certs.h"
#include "tools/core/args.h"

namespace tools::certcore {

// Derives values from the dependencies record and turns a call's plan into answers and journal
// lines. dryOrConfirm adds a blocker to a plan, refuse journals the first blocker and returns it
// as the call's error, and preflightReply copies out the whole list without journalling. The
// journal methods meet in journalLine, so their lines share one format. The host name is asked for
// through its callback at each call, and an unset callback counts as an empty name.
std::string certDeps::crlBase() const {
  std::string host = hostname ? hostname() : std::string();
  const std::string& name = fqdn.empty() ? host : fqdn;
  if (name.empty()) return "";
  return "http://" + name + "/pki/crl/";
}

std::vector<std::string> certDeps::ownNames() const {
  return acmeserver::ownNames(fqdn, hostname ? hostname() : std::string());
}

base::Error preflightNames(std::string_view raw, const std::vector<Param>& params, std::string_view tool) {
  std::map<std::string, jsonio::Verbatim> given;
  // Decoding into a map sorts the names, so with two unknown ones the alphabetically first is
  // reported, whatever order they were sent in.
  if (auto err = decodeArgs(raw, given)) return err;
  for (const auto& entry : given) {
    const std::string& name = entry.first;
    if (name == "action") continue;
    bool known = std::any_of(params.begin(), params.end(), [&](const Param& p) { return p.Name == name; });
    if (!known) {
      return base::Fail("arguments: {} is not an argument of {}; send only the arguments in its input schema",
                        base::QuoteN(name, 40), tool);
    }
  }
  return {};
}

// Only the front blocker reaches the caller, so the order in which planning adds blockers decides
// which reason is given. The empty check must come first, since front() on an empty vector is
// undefined.
base::Error plan::refusal() const {
  if (blockers.empty()) return {};
  return rcd::Refusal{blockers.front().ID, blockers.front().Message}.Err();
}

void Certs::journal(const mcp::Context* ctx, std::string_view tool, std::string_view target,
                    std::string_view outcome, const base::Error& err, std::string_view extra) const {
  journalLine(ctx, tool, target, outcome, extra, err ? err.Text() : "");
}

void Certs::journalDone(const mcp::Context* ctx, std::string_view tool, std::string_view target,
                        const base::Made& made, std::string_view extra) const {
  journalLine(ctx, tool, target, "done", extra, made.WarningText());
}

void Certs::journalLine(const mcp::Context* ctx, std::string_view tool, std::string_view target,
                        std::string_view outcome, std::string_view extra, std::string_view detail) const {
  // Calling an empty std::function throws, so without a log function the line is dropped and the
  // call goes on.
  if (!d_.logf) return;
  // Nothing separates extra from "detail=", so a non-empty extra must end in a space: "days=3 "
  // gives "outcome=done days=3 detail=".
  d_.logf(fmt::format("host: certificates: tool={} target={} by={} outcome={} {}detail={}", tool,
                      base::QuoteN(target, 80), base::Quote(callerName(ctx)), outcome, extra,
                      base::Quote(detail)));
}

// Call this only with a plan that has a blocker: without one it would journal "refused" and still
// return an absent error, which callers read as success.
base::Error Certs::refuse(const mcp::Context* ctx, std::string_view tool, std::string_view target,
                          const plan& p) const {
  base::Error refusal = p.refusal();
  journal(ctx, tool, target, "refused", refusal, "");
  return refusal;
}

PreflightReply Certs::preflightReply(std::string_view action, const plan& p) const {
  PreflightReply r;
  r.Agent = reporter();
  r.Action = std::string(action);
  r.Offered = p.offered;
  // An action that is not offered stays unviable even when no blocker was recorded.
  r.Viable = p.offered && p.blockers.empty();
  r.Would = p.would;
  r.Blockers = p.blockers;
  r.Warnings = p.warnings;
  return r;
}

void dryOrConfirm(plan& p, const p2Args& a) {
  // Equal flags cover both wrong cases, neither sent and both sent. The blocker goes to the end of
  // the list, so an earlier one is still what refusal() reports.
  if (a.DryRun == a.Confirm) {
    p.blockers.push_back({std::string(kDryOrConfirmID), std::string(kDryOrConfirm)});
  }
}

}  // namespace tools::certcore
