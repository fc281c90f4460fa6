// What the certificate tools hand the ACME engine beyond what the ACME tools
// share with them: the dependencies of the renewal run that cert.renew and
// the daily job start, and the index sync that takes the ACME lock itself.
#pragma once

#include "acme/renewal/run.h"
#include "pki/certreload/certreload.h"
#include "tools/certs/internal.h"

namespace tools::certs {

// The acme-live index made equal to the store's ACME entries, taking the
// ACME lock first (waiting at most the dependencies' acmeLockWait).
base::Error syncACMEIndexLocked(const certcore::Certs& c);

// The renewal run over the object's dependencies; reloads go through
// runner as the renewal engine's reload step does them.
// runner must outlive the run.
acmerenewal::renewDeps renewDepsOf(const certcore::Certs& c, const certreload::Runner& runner, bool fromTool);
// The same from the dependencies alone, with logf for the run's log lines
// (empty: none are written), as the daily job runs it without a tool.
acmerenewal::renewDeps renewDepsOf(const certcore::certDeps& cd, const certreload::Runner& runner,
                                   bool fromTool, std::function<void(const std::string&)> logf);

}  // namespace tools::certs
