// acme.order and what the certificate tools hand the ACME side: the plan
// and deed of an order, the acme-live index over the tool object, and the
// dependencies of the ACME renewal run.
#pragma once

#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pki/certreload/certreload.h"
#include "acme/renewal/order.h"
#include "acme/renewal/run.h"
#include "tools/certs/acme.h"
#include "tools/certs/internal.h"

namespace tools::certs {

struct ACMEOrderReply {
  Reporter Agent{};
  bool DryRun = false;
  std::string Would{};
  CertInfo Certificate{};
  std::string Served{};
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = ACMEOrderReply;
    return std::tuple{F("agent", &R::Agent),   F("dry_run", &R::DryRun),
                      F("would", &R::Would),   F("certificate", &R::Certificate),
                      F("served", &R::Served), F("warnings", &R::Warnings)};
  }
};

// How long a confirmed order may spend with its CA once it holds the ACME
// lock.
inline constexpr std::chrono::seconds kOrderLimit{300};

// The ACME side's plan in the certificate tools' record.
plan fromACME(acmerenewal::Plan ap);

std::pair<plan, acmerenewal::orderRecord> planOrder(const Certs& c, const acmeArgs& a);
base::Result<ACMEOrderReply> order(const Certs& c, const mcp::Context* ctx, const acmeArgs& a);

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
