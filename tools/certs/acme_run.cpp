#include "tools/certs/acme_run.h"

#include "pki/lock.h"
#include "tools/certs/renewal.h"

namespace tools::certs {

base::Error syncACMEIndexLocked(const certcore::Certs& c) {
  if (c.cd().acme.liveDir.empty()) return {};
  auto held = pki::Lock(c.cd().acme.accounts.Dir, c.cd().acmeLockWait);
  if (!held) return held.error();
  return certcore::syncACMEIndex(c);
}

acmerenewal::renewDeps renewDepsOf(const certcore::Certs& c, const certreload::Runner& runner,
                                   bool fromTool) {
  const certcore::certDeps& cd = c.cd();
  acmerenewal::renewDeps d;
  d.store = cd.store;
  d.acmeDir = cd.acme.dir;
  d.accounts = cd.acme.accounts;
  d.liveDir = cd.acme.liveDir;
  d.authorityDir = cd.authorityDir;
  d.crlBase = cd.crlBase();
  d.client = cd.acme.client;
  d.solvers = certcore::solverDepsOf(cd);
  d.now = cd.now ? cd.now : std::function<base::Time()>(base::Time::Now);
  d.logf = c.d().logf;
  d.reload = [cd, &runner, fromTool](const std::vector<std::string>& changed, const snapshotMap& snapshots) {
    return reloadChanged(cd, changed, runner, fromTool, snapshots);
  };
  return d;
}

}  // namespace tools::certs
