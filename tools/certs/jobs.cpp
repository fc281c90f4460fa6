#include "tools/certs/jobs.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "internal/base/log.h"
#include "internal/fsutil/files.h"
#include "pki/certrenew/certrenew.h"
#include "pki/lock.h"
#include "tools/certs/acme_run.h"
#include "tools/certs/renewal.h"

namespace tools::certs {

void printReport(std::ostream& out, const installca::Report& r) {
  if (r.Recovered) out << "  an interrupted rollover was put right\n";
  if (r.Rollover) {
    fmt::print(out, "  intermediate rolled over ({}): {} SHA-256 {}; {} kept until {}\n", r.Rollover->Reason,
               r.Rollover->Intermediate.CommonName, r.Rollover->Intermediate.SHA256,
               r.Rollover->Previous.CommonName, base::FormatRFC3339(r.Rollover->OverlapUntil));
  }
  for (const auto& s : r.Services) {
    fmt::print(out, "  {}: {} ({}), until {}\n", s.Entry, s.Action, s.Reason,
               base::FormatRFC3339(s.NotAfter));
  }
  if (!r.Pruned.empty()) fmt::print(out, "  retired intermediates dropped: {}\n", fmt::join(r.Pruned, ", "));
  if (!r.Published.empty())
    fmt::print(out, "  device installers written: {}\n", fmt::join(r.Published, ", "));
  if (!r.Lists.empty()) fmt::print(out, "  revocation lists made: {}\n", fmt::join(r.Lists, ", "));
  for (const auto& w : r.Made.Warnings) fmt::print(out, "  warning: {}\n", w.Text());
}

namespace {

// The lines of the store entries a run left out: each it could not settle,
// and each a running process is changing; gives whether one was not
// settled, which fails the job (a change under way is no failure).
bool printLeftOut(std::ostream& out, const std::map<std::string, std::string>& unsettled,
                  const std::map<std::string, int64_t>& changing) {
  for (const auto& [entry, why] : unsettled) fmt::print(out, "  {}: could not be settled: {}\n", entry, why);
  for (const auto& [entry, pid] : changing)
    fmt::print(out, "  {}: being changed by process {}; left for the next run\n", entry, pid);
  return !unsettled.empty();
}

}  // namespace

int ensureAtBoot(std::ostream& out, bool trust, bool dry, const certcore::certDeps& cd) {
  installca::Config c = ensureConfigOf(cd, cd.now ? cd.now() : base::Time::Now());
  if (trust) c.Trust = cd.trust;
  if (dry) {
    installca::Plan p = installca::PlanEnsure(c);
    fmt::print(out, "would: {}\n", p.Would);
    for (const auto& b : p.Blocks) fmt::print(out, "refused ({}): {}\n", b.ID, b.Message);
    return p.Blocks.empty() ? 0 : 1;
  }
  auto held = certrenew::OpenForChange(c, cd.authorityLockWait);
  if (!held) {
    fmt::print(out, "quorvane-host: certificate authority: {}\n", held.error().Text());
    return 1;
  }
  c.Settled = held->settled;
  auto [r, err] = installca::Ensure(c);
  if (err) {
    fmt::print(out, "quorvane-host: certificate authority: {}\n", err.Text());
    (void)printLeftOut(out, r.Unsettled, r.Changing);
    return 1;
  }
  // A step that failed after something was made is a warning below; the
  // lines above it say only what is so.
  if (!r.Root.SHA256.empty()) {
    std::string trusted = r.Trust;
    if (trust && r.Trust == "not-asked") trusted = "no, the step did not finish (see the warning)";
    fmt::print(out, "certificate authority {}: {}\n  root SHA-256 {}\n  trusted on this machine: {}\n",
               r.Created ? "created" : "kept", r.Root.CommonName, r.Root.SHA256, trusted);
  }
  printReport(out, r);
  const bool unsettled = printLeftOut(out, r.Unsettled, r.Changing);
  return unsettled || !r.Made.Warnings.empty() ? 1 : 0;
}

namespace {

// One line per warning of what a run could not do once it made something;
// gives whether there was one, which fails the job.
bool printWarnings(std::ostream& out, const base::Made& made) {
  for (const auto& w : made.Warnings) fmt::print(out, "  warning: {}\n", w.Text());
  return !made.Warnings.empty();
}

}  // namespace

std::pair<int, std::vector<certreload::Outcome>> renewACMEDaily(std::ostream& out,
                                                                const certreload::Runner& runner,
                                                                const certcore::certDeps& cd) {
  // The run's own log lines are not the job's output.
  auto run = acmerenewal::runACMERenewals(deadline::Context(), renewDepsOf(cd, runner, false, {}), "", false);
  if (!run) {
    fmt::print(out, "quorvane-host: ACME renewal: {}; {}\n", run.error().Text(), acmeNotRun(run.error()));
    return {1, {}};
  }
  int code = 0;
  for (const auto& row : run->rows) {
    std::string line = fmt::format("  {} (acme): {} ({})", row.Entry, row.Action, row.Reason);
    if (!row.SHA256.empty()) line += fmt::format(", SHA-256 {} until {}", row.SHA256, row.NotAfter);
    if (!row.Error.empty()) {
      line += ": " + row.Error;
      code = 1;
    }
    fmt::print(out, "{}\n", line);
  }
  for (const auto& n : run->notices) fmt::print(out, "  NOTICE {}: {}\n", n.ID, n.Message);
  for (const auto& note : run->notes) fmt::print(out, "  {}\n", note);
  // What could not be done once a certificate was renewed: a flush, a
  // reload not asked for, the index.
  if (printWarnings(out, run->made)) code = 1;
  return {code, std::move(run->reloads)};
}

namespace {

constexpr std::string_view kNotPutBackLabel =
    "could not load it, and the old certificate could not be put back: the renewed one stays";

// The reload lines, sorted by service; gives whether one of them fails the
// job.
bool printReloads(std::ostream& out, std::vector<certreload::Outcome> all) {
  std::stable_sort(all.begin(), all.end(), [](const certreload::Outcome& a, const certreload::Outcome& b) {
    return a.Service < b.Service;
  });
  const auto& labels = reloadLabels();
  bool failed = false;
  for (const auto& o : all) {
    auto label = labels.find(o.Result);
    std::string_view said = label == labels.end() ? std::string_view(o.Result) : label->second;
    // Kept means kept: a service whose old certificate could not be put
    // back is told so.
    if (o.NotPutBack) said = kNotPutBackLabel;
    fmt::print(out, "  {}: {} [{}] ({})\n", o.Service, said, o.Result, o.Detail);
    // A renewal no service was asked to load (its configuration could not
    // be read) stays owed until one can be; the operator must hear of it
    // now.
    failed = failed || o.Result == certreload::kFailedKeptOld || o.Service == "?";
  }
  return failed;
}

// The lines of what the engine let go, of what it could not do once it
// made something, and of each entry it could not settle; gives whether one
// of them fails the job (a reload owed dropped does not).
bool printUnsettled(std::ostream& out, const renewal& r) {
  for (const auto& note : r.notes) fmt::print(out, "  {}\n", note);
  const bool warned = printWarnings(out, r.made);
  return printLeftOut(out, r.unsettled, r.changing) || warned;
}

}  // namespace

int renewDaily(std::ostream& out, const certreload::Runner& runner, const certcore::certDeps& cd) {
  auto [r, err] =
      runRenewal(cd, ensureConfigOf(cd, cd.now ? cd.now() : base::Time::Now()), runner, false, false);
  if (err) {
    fmt::print(out, "quorvane-host: certificate renewal: {}\n", err.Text());
    // Reloads an interrupted run owed may have been finished before the
    // failure; what they did is said all the same.
    (void)printUnsettled(out, r);
    (void)printReloads(out, std::move(r.reloads));
    return 1;
  }
  fmt::print(out, "certificate renewal: root SHA-256 {}\n", r.report.Root.SHA256);
  printReport(out, r.report);
  const bool unsettled = printUnsettled(out, r);
  auto [code, acmeReloads] = renewACMEDaily(out, runner, cd);
  std::vector<certreload::Outcome> all = std::move(r.reloads);
  for (auto& o : acmeReloads) all.push_back(std::move(o));
  if (printReloads(out, std::move(all)) || unsettled || !r.report.Made.Warnings.empty()) code = 1;
  return code;
}

base::Error settleAtStart(const certcore::certDeps& cd) {
  if (cd.unplaced) return {};
  installca::Config c;
  c.AuthorityDir = cd.authorityDir;
  c.Store = cd.store;
  c.PublicDir = cd.publicDir;
  c.RevocationDir = cd.revocationDir;
  // The authority's set-aside copy does not name the process that made
  // it: it is settled only under the authority lock, and only when no
  // other process holds that lock (one that does settles its own change).
  // Making the directory for the lock would be a change of its own, and
  // where it is missing there is no authority to settle.
  std::optional<pki::Unlock> held;
  if (fsutil::Exists(fsutil::Dir(cd.authorityDir))) {
    auto lock = pki::Lock(cd.authorityDir, std::chrono::milliseconds(0));
    if (!lock) {
      base::Log("host: certificates: the authority is not settled at start: " + lock.error().Text());
      std::vector<std::string> done;
      base::Error err = cd.store.Settle(&done);
      for (const auto& line : done) base::Log("host: certificates: " + line);
      if (err) return base::Fail("an interrupted change could not be settled: {}", base::Cause(err));
      return {};
    }
    held = std::move(*lock);
  }
  if (base::Error err = installca::Settle(c)) {
    return base::Fail("an interrupted change could not be settled: {}", base::Cause(err));
  }
  // A publication that failed after its change leaves lists due; they are
  // issued now rather than at the next daily job. Nothing was interrupted
  // when they cannot be: the error says what was tried.
  if (!held) return {};
  if (cd.now) c.Now = cd.now();
  return installca::PublishDue(c);
}

}  // namespace tools::certs
