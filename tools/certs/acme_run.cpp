/*
 * Connects the certificate tools to the ACME engine: one function runs the index sync under the
 * ACME lock, and the shorter renewDepsOf hands its object's dependencies and log function to the
 * longer, which fills the engine's record.
 */
#include "tools/certs/acme_run.h"

#include "pki/lock.h"
#include "tools/certs/renewal.h"

namespace tools::certs {

base::Error syncACMEIndexLocked(const certcore::Certs& c) {
  // With no live directory set there is nothing to sync, so this succeeds without waiting for the
  // lock.
  if (c.cd().acme.liveDir.empty()) return {};
  auto held = pki::Lock(c.cd().acme.accounts.Dir, c.cd().acmeLockWait);
  if (!held) return held.error();
  return certcore::syncACMEIndex(c);
}

acmerenewal::renewDeps renewDepsOf(const certcore::Certs& c, const certreload::Runner& runner,
                                   bool fromTool) {
  return renewDepsOf(c.cd(), runner, fromTool, c.d().logf);
}

acmerenewal::renewDeps renewDepsOf(const certcore::certDeps& cd, const certreload::Runner& runner,
                                   bool fromTool, std::function<void(const std::string&)> logf) {
  acmerenewal::renewDeps d;
  d.store = cd.store;
  d.acmeDir = cd.acme.dir;
  d.accounts = cd.acme.accounts;
  d.liveDir = cd.acme.liveDir;
  d.authorityDir = cd.authorityDir;
  d.publicDir = cd.publicDir;
  d.revocationDir = cd.revocationDir;
  d.crlBase = cd.crlBase();
  d.client = cd.acme.client;
  d.solvers = certcore::solverDepsOf(cd);
  // An unset clock falls back to the current time, so d.now can be called either way.
  d.now = cd.now ? cd.now : std::function<base::Time()>(base::Time::Now);
  d.logf = std::move(logf);
  d.usage = cd.usage;
  d.runner = &runner;
  d.fromTool = fromTool;
  return d;
}

}  // namespace tools::certs
