#include "tools/certs/renewal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "pki/checks.h"
#include "pki/lock.h"
#include "tools/core/args.h"

namespace tools::certs {

namespace {

constexpr std::string_view kLeftoverDetail =
    "this configuration names a renewed certificate and is neither nginx's nor a Quorvane agent's; reload "
    "what it configures";

certreload::Outcome leftToOperator(std::string service, std::string detail) {
  return certreload::Outcome{.Service = std::move(service),
                             .Entries = {},
                             .How = "",
                             .Result = std::string(certreload::kLeftToOperator),
                             .Detail = std::move(detail)};
}

}  // namespace

base::Result<svcrun::Result> depsRunner::Run(std::string_view service, std::string_view verb) const {
  if (!r_) return base::Fail("{}: no service runner was built", base::Cause(svcrun::ErrUnavailable));
  return r_->Run(service, verb);
}

std::string renewal::journalFields() const {
  std::vector<std::string> renewed, reloaded;
  for (const auto& s : services) {
    if (s.Action != "kept") renewed.push_back(s.Entry);
  }
  for (const auto& o : reloads) reloaded.push_back(o.Service + ":" + o.Result);
  return fmt::format("renewed={} reloads={} ", fmt::join(renewed, ","), fmt::join(reloaded, ","));
}

base::Result<snapshotMap> snapshotsFor(const certDeps& cd, const installca::Plan& p) {
  snapshotMap out;
  for (const auto& step : p.Steps) {
    if (step.Action == "kept" || !step.Current()) continue;
    auto snap = cd.store.Snapshot(step.Entry);
    if (!snap) {
      return base::Fail("keeping a copy of {} before renewing it: {}", step.Entry, base::Cause(snap.error()));
    }
    out.emplace(step.Entry, std::move(*snap));
  }
  return out;
}

base::Result<std::pair<std::vector<certreload::Target>, std::vector<std::string>>> reloadTargets(
    const certDeps& cd, const std::vector<std::string>& entries) {
  std::map<std::string, std::string> dirs;
  for (const auto& name : entries) dirs.emplace(name, fsutil::Join(cd.store.Dir, name));
  if (dirs.empty()) return std::pair<std::vector<certreload::Target>, std::vector<std::string>>{};
  if (!cd.usage)
    return base::Error::New(
        "where the renewed certificates are used could not be read: no configuration scan is set up");
  return certreload::Plan(dirs, *cd.usage);
}

std::vector<certreload::Outcome> reloadChanged(const certDeps& cd, const std::vector<std::string>& changed,
                                               const certreload::Runner& runner, bool fromTool,
                                               const snapshotMap& snaps) {
  auto targets = reloadTargets(cd, changed);
  if (!targets) return {leftToOperator("?", targets.error().Text())};
  std::vector<certreload::Outcome> out;
  for (const auto& path : targets->second) out.push_back(leftToOperator(path, std::string(kLeftoverDetail)));

  certreload::Options opts;
  opts.OwnService = std::string(kOwnService);
  opts.LeaveOwnService = fromTool;
  opts.Preview = false;
  opts.PutBack = [&cd, &snaps](const std::vector<std::string>& entries) -> base::Error {
    std::vector<std::string> errs;
    for (const auto& name : entries) {
      auto it = snaps.find(name);
      if (it == snaps.end()) {
        errs.push_back(fmt::format("{} had no previous certificate", name));
      } else if (auto err = cd.store.Restore(it->second)) {
        errs.push_back(err.Text());
      }
    }
    if (errs.empty()) return {};
    return base::Error::New(fmt::format("{}", fmt::join(errs, "\n")));
  };
  for (auto& o : certreload::Run(targets->first, runner, opts)) out.push_back(std::move(o));
  return out;
}

std::vector<installca::ServiceResult> plannedRenewals(const installca::Plan& p) {
  std::vector<installca::ServiceResult> out;
  for (const auto& step : p.Steps) {
    installca::ServiceResult r;
    r.Service = step.Service;
    r.Entry = step.Entry;
    r.Action = step.Action;
    r.Reason = step.Reason;
    if (pki::Cert cur = step.Current()) {
      if (step.Action == "kept") {
        r.SHA256 = pki::Fingerprint(cur);
        r.NotAfter = pki::NotAfter(cur);
      } else {
        r.PreviousSHA256 = pki::Fingerprint(cur);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::pair<renewal, base::Error> dryRenewal(const certDeps& cd, const installca::Config& c,
                                           const certreload::Runner& runner, bool fromTool) {
  installca::Plan p = installca::PlanEnsure(c);
  std::vector<std::string> entries;
  for (const auto& step : p.Steps) {
    if (step.Action != "kept") entries.push_back(step.Entry);
  }
  auto targets = reloadTargets(cd, entries);
  if (!targets) return {renewal{}, targets.error()};
  renewal r;
  r.services = plannedRenewals(p);
  certreload::Options opts;
  opts.OwnService = std::string(kOwnService);
  opts.LeaveOwnService = fromTool;
  opts.Preview = true;
  r.reloads = certreload::Run(targets->first, runner, opts);
  return {std::move(r), {}};
}

std::pair<renewal, base::Error> runRenewal(const certDeps& cd, const installca::Config& c,
                                           const certreload::Runner& runner, bool fromTool, bool dry) {
  if (dry) return dryRenewal(cd, c, runner, fromTool);
  auto unlock = pki::Lock(c.AuthorityDir, cd.authorityLockWait);
  if (!unlock) return {renewal{}, unlock.error()};
  // Settled before planning, so the snapshots are taken of what a crash
  // put back, not of a half-replaced entry.
  if (auto err = installca::Settle(c)) return {renewal{}, err};

  installca::Plan p = installca::PlanEnsure(c);
  auto snaps = snapshotsFor(cd, p);
  if (!snaps) return {renewal{}, snaps.error()};

  auto [report, err] = installca::Ensure(c);
  if (err) {
    renewal failed;
    failed.report = std::move(report);
    return {std::move(failed), err};
  }

  renewal r;
  r.services = report.Services;
  r.reloads = reloadChanged(cd, report.Changed(), runner, fromTool, *snaps);
  r.report = std::move(report);
  return {std::move(r), {}};
}

std::pair<renewal, base::Error> renewRun(const Certs& c, const installca::Config& cfg, bool dry) {
  return runRenewal(c.cd(), cfg, depsRunner(c.d().runner), true, dry);
}

void fromInstallca(plan& p, const installca::Plan& ip) {
  for (const auto& b : ip.Blocks) p.blockers.push_back({b.ID, b.Message});
  for (const auto& w : ip.Warnings) p.warnings.push_back({w.ID, w.Message});
  p.would = ip.Would;
}

}  // namespace tools::certs
