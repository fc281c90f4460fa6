// What the certificate and ACME tools hand the ACME engine: the engine's
// plan in the tools' record, the acme-live index over the tool object, and
// the solvers' dependencies.
#pragma once

#include <chrono>

#include "acme/renewal/plan.h"
#include "acme/renewal/solver.h"
#include "tools/certcore/certs.h"

namespace tools::certcore {

// The ACME side's plan in the certificate tools' record.
plan fromACME(acmerenewal::Plan ap);

// The acme-live index made equal to the store's ACME entries. The caller
// holds the ACME lock.
base::Error syncACMEIndex(const Certs& c);

acmerenewal::solverDeps solverDepsOf(const certDeps& cd);

}  // namespace tools::certcore
