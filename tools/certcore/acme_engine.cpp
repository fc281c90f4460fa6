/*
 * Passes plans, solver dependencies and store paths between the certificate tools and the ACME
 * renewal engine.
 */
#include "tools/certcore/acme_engine.h"

#include "acme/renewal/index.h"
#include "pki/lock.h"

namespace tools::certcore {

plan fromACME(acmerenewal::Plan ap) {
  plan p;
  // Fills the base part alone; the certificate tools' own members keep their defaults.
  static_cast<acmerenewal::Plan&>(p) = std::move(ap);
  return p;
}

acmerenewal::solverDeps solverDepsOf(const certDeps& cd) {
  return acmerenewal::solverDeps{.webroot = cd.acme.webroot, .dns = cd.acme.dns, .newDNS = cd.acme.newDNS};
}

base::Error syncACMEIndex(const Certs& c) {
  return acmerenewal::syncACMEIndex(c.cd().acme.liveDir, c.cd().store, c.cd().revocationDir);
}

}  // namespace tools::certcore
