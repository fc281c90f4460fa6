// cert.renew and cert.authority_rollover: the renewal engine asked for the
// due certificates (or one, forced), or for a new intermediate now, with
// the reloads that follow.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "acme/renewal/renew.h"
#include "pki/summary.h"
#include "tools/certs/renewal.h"

namespace tools::certs {

// One ACME certificate's row in a renewal or its dry run.
using ACMERenewal = acmerenewal::ACMERenewal;

struct CertRenewReply {
  Reporter Agent{};
  bool DryRun = false;
  std::string Would{};
  std::vector<installca::ServiceResult> Renewals{};
  std::vector<certreload::Outcome> Reloads{};
  std::vector<Finding> Warnings{};
  std::vector<ACMERenewal> ACME{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertRenewReply;
    return std::tuple{F("agent", &R::Agent),       F("dry_run", &R::DryRun),  F("would", &R::Would),
                      F("renewals", &R::Renewals), F("reloads", &R::Reloads), F("warnings", &R::Warnings),
                      F("acme", &R::ACME)};
  }
};

struct CertRolloverReply {
  Reporter Agent{};
  bool DryRun = false;
  std::string Would{};
  pki::Summary Previous{};
  pki::Summary Intermediate{};
  std::string OverlapUntil{};
  std::vector<installca::ServiceResult> Renewals{};
  std::vector<certreload::Outcome> Reloads{};
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertRolloverReply;
    return std::tuple{F("agent", &R::Agent),
                      F("dry_run", &R::DryRun),
                      F("would", &R::Would),
                      F("previous", &R::Previous),
                      F("intermediate", &R::Intermediate),
                      F("overlap_until", &R::OverlapUntil),
                      F("renewals", &R::Renewals),
                      F("reloads", &R::Reloads),
                      F("warnings", &R::Warnings)};
  }
};

// The plans give the ensure plan they copied (empty when it was not asked).
std::pair<certcore::plan, installca::Plan> planRenew(const certcore::Certs& c, const certcore::p2Args& a);
base::Result<CertRenewReply> renew(const certcore::Certs& c, const mcp::Context* ctx,
                                   const certcore::p2Args& a);

std::pair<certcore::plan, installca::Plan> planRollover(const certcore::Certs& c, const certcore::p2Args& a);
base::Result<CertRolloverReply> rollover(const certcore::Certs& c, const mcp::Context* ctx,
                                         const certcore::p2Args& a);

// "acme=<entry:action,...> " over the rows that did something.
std::string acmeJournal(const std::vector<ACMERenewal>& rows);

}  // namespace tools::certs
