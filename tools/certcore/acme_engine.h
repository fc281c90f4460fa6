// What the certificate tools hand the ACME engine: the engine's plan in the
// tools' record, the acme-live index over the tool object, and the
// dependencies of the renewal run that cert.renew and the daily job start.
// The ACME tools (tools/acme) stand on these as well.
#pragma once

#include <chrono>

#include "acme/renewal/plan.h"
#include "acme/renewal/run.h"
#include "acme/renewal/solver.h"
#include "pki/certreload/certreload.h"
#include "tools/certcore/object.h"

namespace tools::certs {

// How long a registration, an order or an index sync waits for the ACME
// lock; tests shorten it.
extern std::chrono::milliseconds acmeLockWait;

// The ACME side's plan in the certificate tools' record.
plan fromACME(acmerenewal::Plan ap);

// The acme-live index made equal to the store's ACME entries. The caller
// holds the ACME lock.
base::Error syncACMEIndex(const Certs& c);
// The same, taking the ACME lock first (waiting at most acmeLockWait).
base::Error syncACMEIndexLocked(const Certs& c);

acmerenewal::solverDeps solverDepsOf(const certDeps& cd);
// The renewal run over the object's dependencies; reloads go through
// runner as the renewal engine's reload step does them.
// runner must outlive the run.
acmerenewal::renewDeps renewDepsOf(const Certs& c, const certreload::Runner& runner, bool fromTool);

}  // namespace tools::certs
