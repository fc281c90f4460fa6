/*
 * Thin adapters between the tools' dependencies and the renewal engine. A tool's renewal passes
 * through renewRun and runRenewal into certrenew::Run, and each service command the engine gives
 * comes back through depsRunner.
 */
#include "tools/certs/renewal.h"

#include "tools/core/args.h"

namespace tools::certs {

base::Result<svcrun::Result> depsRunner::Run(std::string_view service, std::string_view verb) const {
  // Checked at each command, not at construction, so a run that asks no service works without a
  // runner.
  if (!r_) return base::Fail("{}: no service runner was built", base::Cause(svcrun::ErrUnavailable));
  return r_->Run(service, verb);
}

certrenew::Deps engineDepsOf(const certcore::certDeps& cd) {
  return certrenew::Deps{.store = cd.store, .usage = cd.usage, .lockWait = cd.authorityLockWait};
}

std::pair<renewal, base::Error> runRenewal(const certcore::certDeps& cd, const installca::Config& c,
                                           const certreload::Runner& runner, bool fromTool, bool dry) {
  return certrenew::Run(engineDepsOf(cd), c, runner, fromTool, dry);
}

std::pair<renewal, base::Error> renewRun(const certcore::Certs& c, const installca::Config& cfg, bool dry) {
  return runRenewal(c.cd(), cfg, depsRunner(c.d().runner), true, dry);
}

std::string acmeNotRun(const base::Error& err) {
  return "none was renewed: " +
         base::Remedy(
             err, "once what stopped it is put right, the next cert.renew or daily job asks for them again");
}

void fromInstallca(certcore::plan& p, const installca::Plan& ip) {
  // Findings are appended, so those already in p stay first, while would is overwritten, even by
  // an empty sentence.
  for (const auto& b : ip.Blocks) p.blockers.push_back({b.ID, b.Message});
  for (const auto& w : ip.Warnings) p.warnings.push_back({w.ID, w.Message});
  p.would = ip.Would;
}

}  // namespace tools::certs
