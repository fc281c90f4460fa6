// acme.order: the plan and deed of an order.
#pragma once

#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "acme/renewal/order.h"
#include "tools/acme/acme.h"

namespace tools::acme {

struct ACMEOrderReply {
  Reporter Agent{};
  bool DryRun = false;
  std::string Would{};
  certcore::CertInfo Certificate{};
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

std::pair<plan, acmerenewal::orderRecord> planOrder(const Certs& c, const acmeArgs& a);
base::Result<ACMEOrderReply> order(const Certs& c, const mcp::Context* ctx, const acmeArgs& a);

}  // namespace tools::acme
