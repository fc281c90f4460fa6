#include "pki/certrenew/certrenew.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "pki/checks.h"

namespace certrenew {

base::Result<Held> OpenForChange(const installca::Config& c, std::chrono::milliseconds wait) {
  auto unlock = pki::Lock(c.AuthorityDir, wait);
  if (!unlock) return base::Unchanged(unlock.error());
  Held held{.unlock = std::move(*unlock), .settled = {}};
  if (auto err = installca::Settle(c, &held.settled)) {
    // Putting back a set-aside authority is a change of its own.
    if (held.settled.PutBack)
      return base::Fail("{}; the authority an interrupted rollover set aside was put back first",
                        base::Cause(err));
    return base::Unchanged(err);
  }
  return held;
}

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

bool Renewal::changed() const {
  const installca::Report& r = report;
  return !r.Changed().empty() || r.Created || r.Rollover || !r.Pruned.empty() || !r.Published.empty() ||
         !r.Lists.empty() || !r.Made.Changes.empty() || !reloads.empty() || !made.Changes.empty();
}

base::Made Renewal::warnings() const {
  base::Made all;
  // Each of the report's is a change made whose flush failed after it.
  for (const auto& w : report.Made.Warnings) all.Warn(w.ID, w.Err);
  for (const auto& w : made.Warnings) all.Warn(w.ID, w.Err);
  return all;
}

base::Error Renewal::leftOutOnly() const {
  if (leftOut.empty() || changed()) return {};
  std::vector<std::string> texts;
  std::vector<base::Error> causes;
  for (const auto& [name, err] : leftOut) {
    texts.push_back(err.Text());
    causes.push_back(err);
  }
  return base::Error::Wrap(fmt::format("{}", fmt::join(texts, "; ")), std::move(causes));
}

std::string Renewal::journalFields() const {
  std::vector<std::string> renewed, reloaded;
  for (const auto& s : services) {
    if (s.Action != "kept" && s.Action != kPutBackAction) renewed.push_back(s.Entry);
  }
  for (const auto& o : reloads) reloaded.push_back(o.Service + ":" + o.Result);
  return fmt::format("renewed={} reloads={} ", fmt::join(renewed, ","), fmt::join(reloaded, ","));
}

base::Result<SnapshotMap> SnapshotsFor(const Deps& cd, const installca::Plan& p) {
  SnapshotMap out;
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

base::Result<std::pair<std::vector<certreload::Target>, std::vector<std::string>>> ReloadTargets(
    const Deps& cd, const std::vector<std::string>& entries) {
  std::map<std::string, std::string> dirs;
  for (const auto& name : entries) dirs.emplace(name, fsutil::Join(cd.store.Dir, name));
  if (dirs.empty()) return std::pair<std::vector<certreload::Target>, std::vector<std::string>>{};
  if (!cd.usage)
    return base::Error::New(
        "where the renewed certificates are used could not be read: no configuration scan is set up");
  return certreload::Plan(dirs, *cd.usage);
}

namespace {

// One "put-back" warning per entry put back, naming the service that
// could not load the renewed certificate: the first whose reload failed
// with it among its entries.
void tellPutBack(const std::vector<certreload::Outcome>& outcomes, const std::set<std::string>& back,
                 base::Made& made) {
  std::set<std::string> told;
  for (const auto& o : outcomes) {
    if (o.Result != certreload::kFailedKeptOld) continue;
    for (const auto& entry : o.Entries) {
      if (back.count(entry) == 0 || !told.insert(entry).second) continue;
      made.Warn(
          base::kPutBack,
          base::Fail("{}: {} could not load its renewed certificate, so the previous one is back ({}'s "
                     "reload outcome says what failed); make {} load it: the next renewal renews it again "
                     "while it is due, and cert.renew with name {} and force does so at once",
                     entry, o.Service, o.Service, o.Service, entry));
    }
  }
}

}  // namespace

std::vector<certreload::Outcome> ReloadChanged(const Deps& cd, const std::vector<std::string>& changed,
                                               const certreload::Runner& runner, bool fromTool,
                                               const SnapshotMap& snaps, base::Made& made,
                                               std::set<std::string>* owed, std::set<std::string>* putBack) {
  auto targets = ReloadTargets(cd, changed);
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
  std::set<std::string> back;
  opts.PutBack = [&cd, &snaps, &made, owed, &back](const std::vector<std::string>& entries) -> base::Error {
    std::vector<std::string> errs;
    for (const auto& name : entries) {
      auto it = snaps.find(name);
      base::Made restored;
      if (it == snaps.end()) {
        errs.push_back(fmt::format("{} had no previous certificate", name));
      } else if (auto err = cd.store.Restore(it->second, restored)) {
        errs.push_back(err.Text());
        // The previous files stay kept until they are back.
        if (owed != nullptr) owed->insert(name);
      } else {
        // Put back all the same: what failed after it reaches the caller's
        // report, beside the outcome that says it is back.
        made.Change(fmt::format("put back the previous certificate of {}", name));
        back.insert(name);
        for (const auto& w : restored.Warnings)
          made.Warn(w.ID, base::Fail("{} was put back: {}", name, base::Cause(w.Err)));
      }
    }
    if (errs.empty()) return {};
    return base::Error::New(fmt::format("{}", fmt::join(errs, "\n")));
  };
  std::vector<certreload::Outcome> ran = certreload::Run(targets->first, runner, opts);
  tellPutBack(ran, back, made);
  if (putBack != nullptr) putBack->insert(back.begin(), back.end());
  for (auto& o : ran) out.push_back(std::move(o));
  return out;
}

namespace {

// KeepPrevious; *made says whether it recorded a fresh copy.
base::Result<certstore::Snapshot> keepPrevious(const Deps& cd, std::string_view name, bool* made) {
  *made = false;
  auto owed = cd.store.OwedReloads();
  if (!owed) return owed.error();
  for (auto& rec : *owed) {
    if (rec.Name == name) return std::move(rec);
  }
  auto snap = cd.store.Snapshot(name);
  if (!snap) return snap.error();
  // The record is the guard itself, not a change the caller reports.
  base::Made recorded;
  if (auto err = cd.store.OweReload(*snap, recorded)) return err;
  *made = true;
  return snap;
}

}  // namespace

base::Result<certstore::Snapshot> KeepPrevious(const Deps& cd, const Held&, std::string_view name) {
  bool made = false;
  return keepPrevious(cd, name, &made);
}

base::Result<Replaced> Replace(const Deps& cd, const Held&, std::string_view name, const pki::Cert& leaf,
                               const std::vector<pki::Cert>& chain, const certstore::Meta& meta,
                               base::Made& made) {
  bool recorded = false;
  auto previous = keepPrevious(cd, name, &recorded);
  if (!previous) {
    return base::Unchanged(
        base::Fail("keeping the previous files of {} until its services load the new ones: {}", name,
                   base::Cause(previous.error())));
  }
  auto entry = cd.store.Replace(name, leaf, chain, meta, made);
  if (!entry) {
    // Nothing was replaced, so the record made for it guards nothing. One
    // that cannot be dropped only asks its services to load again what
    // they have, at the next run.
    base::Made dropped;
    if (base::Error err = recorded ? cd.store.ReloadDone(name, dropped) : base::Error()) {
      base::Log(
          fmt::format("host: certificates: the record of the reload owed for {} stays, and the next "
                      "renewal asks its services again: {}",
                      name, err.Text()));
    }
    return base::Unchanged(entry.error());
  }
  return Replaced{.entry = std::move(*entry), .previous = std::move(*previous)};
}

namespace {

// Drops the journal's record of each entry whose reload is no longer owed.
// A record that cannot be dropped only makes the next run ask its services
// again, so it is a warning, not a failure; one dropped whose flush failed
// is said as dropped.
void settleOwed(const Deps& cd, const SnapshotMap& snaps, const std::set<std::string>& owed,
                base::Made& made) {
  for (const auto& [name, _] : snaps) {
    if (owed.count(name) != 0) continue;
    base::Made dropped;
    if (auto err = cd.store.ReloadDone(name, dropped)) {
      made.Warn(base::kReloadOwed,
                base::Fail("the record of the reload owed for {} could not be dropped: {}; the next renewal "
                           "asks its services again",
                           name, base::Cause(err)));
      continue;
    }
    for (const auto& w : dropped.Warnings)
      made.Warn(w.ID,
                base::Fail("the record of the reload owed for {} was dropped: {}", name, base::Cause(w.Err)));
  }
}

// What becomes of a record of a reload owed.
enum class owedFate { kReload, kDrop, kWait };

owedFate fateOf(const Deps& cd, const certstore::Snapshot& rec, std::string* why) {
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

base::Result<OwedRun> FinishOwedReloads(const Deps& cd, const certreload::Runner& runner, bool fromTool,
                                        base::Made& made, const std::set<std::string>& fresh) {
  auto records = cd.store.OwedReloads();
  if (!records) {
    return base::Fail("reading the reloads an interrupted run owed: {}", base::Cause(records.error()));
  }
  OwedRun run;
  SnapshotMap snaps;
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
        settleOwed(cd, {{rec.Name, rec}}, {}, made);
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
  run.outcomes = ReloadChanged(cd, entries, runner, fromTool, snaps, made, &owed, &run.putBack);
  for (auto& o : run.outcomes) {
    const bool ours = !o.Entries.empty() && std::all_of(o.Entries.begin(), o.Entries.end(),
                                                        [&](const auto& e) { return fresh.count(e) != 0; });
    if (!ours) o.Detail += kOwedNote;
  }
  settleOwed(cd, snaps, owed, made);
  for (const auto& name : owed) {
    if (auto it = snaps.find(name); it != snaps.end()) run.still.emplace(name, it->second);
  }
  return run;
}

std::vector<installca::ServiceResult> PlannedRenewals(const installca::Plan& p) {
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

std::pair<Renewal, base::Error> DryRun(const Deps& cd, const installca::Config& c,
                                       const certreload::Runner& runner, bool fromTool) {
  installca::Plan p = installca::PlanEnsure(c);
  std::vector<std::string> entries;
  for (const auto& step : p.Steps) {
    if (step.Action != "kept") entries.push_back(step.Entry);
  }
  // A real run would first finish what an interrupted one owed.
  auto owed = cd.store.OwedReloads();
  if (!owed) {
    return {Renewal{},
            base::Fail("reading the reloads an interrupted run owed: {}", base::Cause(owed.error()))};
  }
  for (const auto& rec : *owed) {
    std::string why;
    if (fateOf(cd, rec, &why) != owedFate::kReload) continue;
    if (std::find(entries.begin(), entries.end(), rec.Name) == entries.end()) entries.push_back(rec.Name);
  }
  auto targets = ReloadTargets(cd, entries);
  if (!targets) return {Renewal{}, targets.error()};
  Renewal r;
  r.services = PlannedRenewals(p);
  certreload::Options opts;
  opts.OwnService = std::string(kOwnService);
  opts.LeaveOwnService = fromTool;
  opts.Preview = true;
  r.reloads = certreload::Run(targets->first, runner, opts);
  return {std::move(r), {}};
}

namespace {

// The names renewed, joined for a sentence.
std::string renewedNames(const installca::Report& r) {
  return fmt::format("{}", fmt::join(r.Changed(), ", "));
}

// The rows of the entries whose previous certificate was put back: they
// hold it again, and say so.
void markPutBack(std::vector<installca::ServiceResult>& rows, const std::set<std::string>& back,
                 const SnapshotMap& snaps) {
  for (auto& row : rows) {
    if (back.count(row.Entry) == 0 || row.Action == "kept") continue;
    auto snap = snaps.find(row.Entry);
    if (snap == snaps.end()) continue;
    auto certs = pki::ParseCertsPEM(snap->second.Files.at(certstore::kCertFile));
    if (!certs.ok() || certs->size() != 1) continue;
    row.Action = std::string(kPutBackAction);
    row.Reason += kPutBackReason;
    row.SHA256 = pki::Fingerprint((*certs)[0]);
    row.NotAfter = pki::NotAfter((*certs)[0]);
  }
}

}  // namespace

std::pair<Renewal, base::Error> Run(const Deps& cd, const installca::Config& c,
                                    const certreload::Runner& runner, bool fromTool, bool dry) {
  if (dry) return DryRun(cd, c, runner, fromTool);
  // Until the ensure step changes something, every failure leaves nothing
  // changed and says so.
  // Settled before planning, so the snapshots are taken of what a crash
  // put back, not of a half-replaced entry. The ensure step, under the
  // same hold, does not settle again: it is handed what this settle did,
  // and an authority put back here is its recovery and a change it names.
  auto held = OpenForChange(c, cd.lockWait);
  if (!held) return {Renewal{}, held.error()};
  const pki::Settled& settled = held->settled;
  installca::Config run = c;
  run.Settled = settled;

  // An entry that settling could not put right, or left caught mid-change
  // because its maker still runs, is named by every way out of the run,
  // never passed over.
  auto changing = certstore::changingEntries(cd.store.Dir);
  if (!changing) return {Renewal{}, base::Unchanged(changing.error())};

  // What an interrupted run owed is finished first, as it would have
  // finished it.
  Renewal r;
  auto owed = FinishOwedReloads(cd, runner, fromTool, r.made);
  if (!owed) return {Renewal{}, base::Unchanged(owed.error())};
  r.reloads = owed->outcomes;
  r.notes = owed->dropped;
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

  // Each copy is on disk before its entry changes (the guard every
  // replacement takes; the ensure step replaces), and stays there until
  // its services have loaded the new files or have the old ones back. An
  // entry whose copy cannot be kept is left out of this run, named, and
  // the others go on.
  SnapshotMap snaps;
  for (const auto& step : installca::PlanEnsure(run).Steps) {
    if (step.Action == "kept" || !step.Current()) continue;
    auto snap = KeepPrevious(cd, *held, step.Entry);
    if (!snap) {
      base::Error why =
          base::Fail("keeping a copy of {} before renewing it: {}", step.Entry, base::Cause(snap.error()));
      run.LeaveOut.emplace(step.Entry, why.Text());
      r.made.Warn(base::kLeftOut, base::Fail("{}; it was left out of this run: {}", base::Cause(why),
                                             base::Remedy(snap.error(), "the next renewal tries it again")));
      r.leftOut.emplace(step.Entry, std::move(why));
      continue;
    }
    snaps.emplace(step.Entry, std::move(*snap));
  }

  auto [report, err] = installca::Ensure(run);
  for (const auto& [name, why] : report.LeftOut) r.leftOut.emplace(name, why);
  if (err) {
    // What Ensure replaced before it failed is owed its reload, which the
    // next run gives; an entry it did not reach owes nothing.
    std::set<std::string> changed;
    for (const auto& name : report.Changed()) changed.insert(name);
    for (const auto& [name, _] : owed->still) changed.insert(name);
    settleOwed(cd, snaps, changed, r.made);
    r.report = std::move(report);
    r.services = r.report.Services;
    if (!r.changed()) return {std::move(r), base::Unchanged(err)};
    // What was made stands and is said; the step that failed is a warning
    // naming what finishes it.
    if (r.report.Changed().empty()) {
      r.made.Warn(base::kUnfinished,
                  base::Fail("{}; what was made before it stands: {}", base::Cause(err),
                             base::Remedy(err,
                                          "the next renewal (cert.renew, cert.authority_ensure or the "
                                          "daily job) finishes it")));
    } else {
      r.made.Warn(base::kUnfinished,
                  base::Fail("{}; the renewal of {} stands: {}", base::Cause(err), renewedNames(r.report),
                             base::Remedy(err,
                                          "the next renewal (cert.renew, cert.authority_ensure or the daily "
                                          "job) finishes it and reloads the services that use it")));
    }
    return {std::move(r), {}};
  }

  std::set<std::string> still, back;
  const std::vector<std::string> changed = report.Changed();
  for (auto& o : ReloadChanged(cd, changed, runner, fromTool, snaps, r.made, &still, &back))
    r.reloads.push_back(std::move(o));
  // An entry the ensure step left out is as it was: a reload an
  // interrupted run still owes it stays owed, as its record says.
  for (const auto& [name, _] : owed->still) {
    if (std::find(changed.begin(), changed.end(), name) == changed.end()) still.insert(name);
  }
  settleOwed(cd, snaps, still, r.made);
  markPutBack(report.Services, back, snaps);
  r.services = report.Services;
  r.report = std::move(report);
  return {std::move(r), {}};
}

}  // namespace certrenew
