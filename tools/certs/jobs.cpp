#include "tools/certs/jobs.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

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
}

int ensureAtBoot(std::ostream& out, bool trust, bool dry, const certDeps& cd) {
  installca::Config c = ensureConfigOf(cd, cd.now ? cd.now() : base::Time::Now());
  if (trust) c.Trust = cd.trust;
  if (dry) {
    installca::Plan p = installca::PlanEnsure(c);
    fmt::print(out, "would: {}\n", p.Would);
    for (const auto& b : p.Blocks) fmt::print(out, "refused ({}): {}\n", b.ID, b.Message);
    return p.Blocks.empty() ? 0 : 1;
  }
  auto unlock = pki::Lock(cd.authorityDir, cd.authorityLockWait);
  if (!unlock) {
    fmt::print(out, "quorvane-host: certificate authority: {}\n", unlock.error().Text());
    return 1;
  }
  auto [r, err] = installca::Ensure(c);
  if (err) {
    fmt::print(out, "quorvane-host: certificate authority: {}\n", err.Text());
    return 1;
  }
  fmt::print(out, "certificate authority {}: {}\n  root SHA-256 {}\n  trusted on this machine: {}\n",
             r.Created ? "created" : "kept", r.Root.CommonName, r.Root.SHA256, r.Trust);
  printReport(out, r);
  return 0;
}

std::pair<int, std::vector<certreload::Outcome>> renewACMEDaily(std::ostream& out,
                                                                const certreload::Runner& runner,
                                                                const certDeps& cd) {
  // The run's own log lines are not the job's output.
  Certs c(deps{}, cd);
  auto run = acmerenewal::runACMERenewals(deadline::Context(), renewDepsOf(c, runner, false), "", false);
  if (!run) {
    fmt::print(out, "quorvane-host: ACME renewal: {}\n", run.error().Text());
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
  return {code, std::move(run->reloads)};
}

int renewDaily(std::ostream& out, const certreload::Runner& runner, const certDeps& cd) {
  auto [r, err] =
      runRenewal(cd, ensureConfigOf(cd, cd.now ? cd.now() : base::Time::Now()), runner, false, false);
  if (err) {
    fmt::print(out, "quorvane-host: certificate renewal: {}\n", err.Text());
    return 1;
  }
  fmt::print(out, "certificate renewal: root SHA-256 {}\n", r.report.Root.SHA256);
  printReport(out, r.report);
  auto [code, acmeReloads] = renewACMEDaily(out, runner, cd);
  std::vector<certreload::Outcome> all = std::move(r.reloads);
  for (auto& o : acmeReloads) all.push_back(std::move(o));
  std::stable_sort(all.begin(), all.end(), [](const certreload::Outcome& a, const certreload::Outcome& b) {
    return a.Service < b.Service;
  });
  const auto& labels = reloadLabels();
  for (const auto& o : all) {
    auto label = labels.find(o.Result);
    fmt::print(out, "  {}: {} [{}] ({})\n", o.Service, label == labels.end() ? o.Result : label->second,
               o.Result, o.Detail);
    // A renewal no service was asked to load (its configuration could not
    // be read) is never reloaded by a later run, which finds it current: the
    // operator must hear of it now.
    if (o.Result == certreload::kFailedKeptOld || o.Service == "?") code = 1;
  }
  return code;
}

}  // namespace tools::certs
