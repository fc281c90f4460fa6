#include "tools/certs/renewal.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/log.h"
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

// Said of a reload that finishes what an interrupted run owed.
constexpr std::string_view kOwedNote = "; an interrupted run owed this reload";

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

base::Result<snapshotMap> snapshotsFor(const certcore::certDeps& cd, const installca::Plan& p) {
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
    const certcore::certDeps& cd, const std::vector<std::string>& entries) {
  std::map<std::string, std::string> dirs;
  for (const auto& name : entries) dirs.emplace(name, fsutil::Join(cd.store.Dir, name));
  if (dirs.empty()) return std::pair<std::vector<certreload::Target>, std::vector<std::string>>{};
  if (!cd.usage)
    return base::Error::New(
        "where the renewed certificates are used could not be read: no configuration scan is set up");
  return certreload::Plan(dirs, *cd.usage);
}

std::vector<certreload::Outcome> reloadChanged(const certcore::certDeps& cd,
                                               const std::vector<std::string>& changed,
                                               const certreload::Runner& runner, bool fromTool,
                                               const snapshotMap& snaps, std::set<std::string>* owed) {
  auto targets = reloadTargets(cd, changed);
  if (!targets) {
    // No service was asked: each reload is owed still.
    if (owed != nullptr) owed->insert(changed.begin(), changed.end());
    return {leftToOperator("?", targets.error().Text())};
  }
  std::vector<certreload::Outcome> out;
  for (const auto& path : targets->second) out.push_back(leftToOperator(path, std::string(kLeftoverDetail)));

  certreload::Options opts;
  opts.OwnService = std::string(kOwnService);
  opts.LeaveOwnService = fromTool;
  opts.Preview = false;
  opts.PutBack = [&cd, &snaps, owed](const std::vector<std::string>& entries) -> base::Error {
    std::vector<std::string> errs;
    for (const auto& name : entries) {
      auto it = snaps.find(name);
      base::Made made;
      if (it == snaps.end()) {
        errs.push_back(fmt::format("{} had no previous certificate", name));
      } else if (auto err = cd.store.Restore(it->second, made)) {
        errs.push_back(err.Text());
        // The previous files stay kept until they are back.
        if (owed != nullptr) owed->insert(name);
      } else {
        // Put back all the same: said once, as a warning.
        for (const auto& w : made.Warnings)
          base::Log(fmt::format("host: certificates: {} was put back: {}", name, w.Text()));
      }
    }
    if (errs.empty()) return {};
    return base::Error::New(fmt::format("{}", fmt::join(errs, "\n")));
  };
  for (auto& o : certreload::Run(targets->first, runner, opts)) out.push_back(std::move(o));
  return out;
}

namespace {

// Drops the journal's record of each entry whose reload is no longer owed.
// A record that cannot be dropped only makes the next run ask its services
// again, so it is logged, not failed.
void settleOwed(const certcore::certDeps& cd, const snapshotMap& snaps, const std::set<std::string>& owed) {
  for (const auto& [name, _] : snaps) {
    if (owed.count(name) != 0) continue;
    base::Made made;
    if (auto err = cd.store.ReloadDone(name, made)) {
      base::Log(fmt::format(
          "host: certificates: the record of the reload owed for {} could not be dropped ({}); the next "
          "renewal asks its services again",
          name, err.Text()));
    }
    for (const auto& w : made.Warnings)
      base::Log(fmt::format("host: certificates: the record of the reload owed for {} was dropped: {}", name,
                            w.Text()));
  }
}

// What becomes of a record of a reload owed.
enum class owedFate { kReload, kDrop, kWait };

owedFate fateOf(const certcore::certDeps& cd, const certstore::Snapshot& rec, std::string* why) {
  auto e = cd.store.Get(rec.Name);
  if (!e) {
    // A deleted entry has no service left to load it.
    if (e.error().Is(certstore::ErrNotFound)) return owedFate::kDrop;
    if (e.error().Is(certstore::ErrChanging)) {
      *why = e.error().Text();
      return owedFate::kWait;
    }
    // Its files may be there all the same: its services are asked.
    return owedFate::kReload;
  }
  if (cd.store.SameKey(rec).Is(certstore::ErrOtherKey)) {
    *why = fmt::format("{}: the reload an interrupted run owed is dropped: {}", rec.Name,
                       certstore::ErrOtherKey.Text());
    return owedFate::kDrop;
  }
  return owedFate::kReload;
}

}  // namespace

base::Result<owedRun> finishOwedReloads(const certcore::certDeps& cd, const certreload::Runner& runner,
                                        bool fromTool) {
  auto records = cd.store.OwedReloads();
  if (!records) {
    return base::Fail("reading the reloads an interrupted run owed: {}", base::Cause(records.error()));
  }
  owedRun run;
  snapshotMap snaps;
  std::vector<std::string> entries;
  std::set<std::string> owed;
  for (auto& rec : *records) {
    std::string why;
    switch (fateOf(cd, rec, &why)) {
      case owedFate::kDrop:
        if (!why.empty()) {
          base::Log("host: certificates: " + why);
          run.dropped.push_back(why);
        }
        settleOwed(cd, {{rec.Name, rec}}, {});
        continue;
      case owedFate::kWait:
        run.waiting.emplace(rec.Name, why);
        run.still.emplace(rec.Name, std::move(rec));
        continue;
      case owedFate::kReload:
        break;
    }
    entries.push_back(rec.Name);
    snaps.emplace(rec.Name, std::move(rec));
  }
  if (entries.empty()) return run;
  run.outcomes = reloadChanged(cd, entries, runner, fromTool, snaps, &owed);
  for (auto& o : run.outcomes) o.Detail += kOwedNote;
  settleOwed(cd, snaps, owed);
  for (const auto& name : owed) {
    if (auto it = snaps.find(name); it != snaps.end()) run.still.emplace(name, it->second);
  }
  return run;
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

std::pair<renewal, base::Error> dryRenewal(const certcore::certDeps& cd, const installca::Config& c,
                                           const certreload::Runner& runner, bool fromTool) {
  installca::Plan p = installca::PlanEnsure(c);
  std::vector<std::string> entries;
  for (const auto& step : p.Steps) {
    if (step.Action != "kept") entries.push_back(step.Entry);
  }
  // A real run would first finish what an interrupted one owed.
  auto owed = cd.store.OwedReloads();
  if (!owed) {
    return {renewal{},
            base::Fail("reading the reloads an interrupted run owed: {}", base::Cause(owed.error()))};
  }
  for (const auto& rec : *owed) {
    std::string why;
    if (fateOf(cd, rec, &why) != owedFate::kReload) continue;
    if (std::find(entries.begin(), entries.end(), rec.Name) == entries.end()) entries.push_back(rec.Name);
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

std::pair<renewal, base::Error> runRenewal(const certcore::certDeps& cd, const installca::Config& c,
                                           const certreload::Runner& runner, bool fromTool, bool dry) {
  if (dry) return dryRenewal(cd, c, runner, fromTool);
  auto unlock = pki::Lock(c.AuthorityDir, cd.authorityLockWait);
  if (!unlock) return {renewal{}, unlock.error()};
  // Settled before planning, so the snapshots are taken of what a crash
  // put back, not of a half-replaced entry. An authority put back here is
  // the run's recovery: Ensure's own settling then finds nothing.
  pki::Settled settled;
  if (auto err = installca::Settle(c, &settled)) return {renewal{}, err};

  // An entry that settling could not put right, or left caught mid-change
  // because its maker still runs, is named by every way out of the run,
  // never passed over.
  auto changing = certstore::changingEntries(cd.store.Dir);
  if (!changing) return {renewal{}, changing.error()};

  // What an interrupted run owed is finished first, as it would have
  // finished it.
  auto owed = finishOwedReloads(cd, runner, fromTool);
  if (!owed) return {renewal{}, owed.error()};
  auto withOwed = [&](renewal r) {
    r.reloads.insert(r.reloads.begin(), owed->outcomes.begin(), owed->outcomes.end());
    for (const auto& [name, err] : settled.Unsettled) r.unsettled.emplace(name, err.Text());
    for (const auto& e : *changing) {
      if (r.unsettled.count(e.Name) != 0) continue;
      if (e.Pid != 0) {
        r.changing.emplace(e.Name, e.Pid);
      } else {
        r.unsettled.emplace(e.Name, certstore::ChangingError(e).Text());
      }
    }
    for (const auto& [name, why] : owed->waiting) {
      if (r.changing.count(name) == 0) r.unsettled.emplace(name, why);
    }
    r.notes = owed->dropped;
    return r;
  };

  installca::Plan p = installca::PlanEnsure(c);
  auto snaps = snapshotsFor(cd, p);
  if (!snaps) return {withOwed({}), snaps.error()};
  // Each copy is on disk before its entry changes, and stays there until
  // its services have loaded the new files or have the old ones back. An
  // entry whose reload is still owed keeps the copy of what its services
  // were last asked to load.
  for (auto& [name, snap] : *snaps) {
    if (auto it = owed->still.find(name); it != owed->still.end()) {
      snap = it->second;
      continue;
    }
    base::Made made;
    if (auto err = cd.store.OweReload(snap, made)) {
      // Nothing has changed: the records just made owe nothing.
      std::set<std::string> earlier;
      for (const auto& [prior, _] : owed->still) earlier.insert(prior);
      settleOwed(cd, *snaps, earlier);
      return {withOwed({}), base::Unchanged(base::Fail("keeping a copy of {} before renewing it: {}", name,
                                                       base::Cause(err)))};
    }
  }

  auto [report, err] = installca::Ensure(c);
  report.Recovered = report.Recovered || settled.PutBack;
  if (err) {
    // What Ensure replaced before it failed is owed its reload, which the
    // next run gives; an entry it did not reach owes nothing.
    std::set<std::string> changed;
    for (const auto& name : report.Changed()) changed.insert(name);
    for (const auto& [name, _] : owed->still) changed.insert(name);
    settleOwed(cd, *snaps, changed);
    renewal failed;
    failed.report = std::move(report);
    return {withOwed(std::move(failed)), err};
  }

  renewal r;
  r.services = report.Services;
  std::set<std::string> still;
  r.reloads = reloadChanged(cd, report.Changed(), runner, fromTool, *snaps, &still);
  settleOwed(cd, *snaps, still);
  r.report = std::move(report);
  return {withOwed(std::move(r)), {}};
}

std::pair<renewal, base::Error> renewRun(const certcore::Certs& c, const installca::Config& cfg, bool dry) {
  return runRenewal(c.cd(), cfg, depsRunner(c.d().runner), true, dry);
}

void fromInstallca(certcore::plan& p, const installca::Plan& ip) {
  for (const auto& b : ip.Blocks) p.blockers.push_back({b.ID, b.Message});
  for (const auto& w : ip.Warnings) p.warnings.push_back({w.ID, w.Message});
  p.would = ip.Would;
}

}  // namespace tools::certs
