// The two one-shot jobs of the installation's authority: the first-boot
// step, run before any service starts (it reloads nothing), and the daily
// renewal, which reloads what it renewed. Both print one fact per line and
// give the process's exit code; neither writes journal lines.
#pragma once

#include <ostream>
#include <utility>
#include <vector>

#include "pki/certreload/certreload.h"
#include "pki/installca/installca.h"
#include "tools/certs/certs.h"

namespace tools::certs {

// -authority-ensure: trust puts the root in this machine's trust store; dry
// only says what would be done and what stops it.
int ensureAtBoot(std::ostream& out, bool trust, bool dry, const certcore::certDeps& cd);

// -authority-renew.
int renewDaily(std::ostream& out, const certreload::Runner& runner, const certcore::certDeps& cd);

// The daily ACME part: its exit code and its reload outcomes.
std::pair<int, std::vector<certreload::Outcome>> renewACMEDaily(std::ostream& out,
                                                                const certreload::Runner& runner,
                                                                const certcore::certDeps& cd);

// The lines of an ensure report after its first line.
void printReport(std::ostream& out, const installca::Report& r);

}  // namespace tools::certs
