// cert.master_intermediate: the installation's root signs a fleet master's
// request as an intermediate of path length 0. Nothing is kept here; the
// journal line is the only trace.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "pki/master.h"
#include "tools/certs/internal.h"

namespace tools::certs {

// Both flags default to false, a pair planMaster blocks, so a call that leaves them out signs
// nothing. The strings in json_fields are the argument names callers send; renaming one breaks
// them.
struct masterArgs {
  std::string CSRPEM{};
  std::string Master{};
  bool DryRun = false;
  bool Confirm = false;

  static constexpr auto json_fields() {
    using jsonio::F;
    using A = masterArgs;
    return std::tuple{F("csr_pem", &A::CSRPEM), F("master", &A::Master), F("dry_run", &A::DryRun),
                      F("confirm", &A::Confirm)};
  }
};

// A dry run fills the members down to RootSHA256 and leaves the last three empty, as no
// certificate exists yet. Subject and NotAfter are then forecasts; after signing they are read
// from the certificate. Would keeps the plan's wording in both cases.
struct CertMasterReply {
  Reporter Agent{};
  bool DryRun = false;
  std::string Master{};
  std::string Subject{};
  std::string NotAfter{};
  std::string Would{};
  std::string RootPEM{};
  std::string RootSHA256{};
  std::string CertificatePEM{};
  std::string ChainPEM{};
  std::string IntermediateSHA256{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertMasterReply;
    return std::tuple{F("agent", &R::Agent),
                      F("dry_run", &R::DryRun),
                      F("master", &R::Master),
                      F("subject", &R::Subject),
                      F("not_after", &R::NotAfter),
                      F("would", &R::Would),
                      F("root_pem", &R::RootPEM),
                      F("root_sha256", &R::RootSHA256),
                      F("certificate_pem", &R::CertificatePEM),
                      F("chain_pem", &R::ChainPEM),
                      F("intermediate_sha256", &R::IntermediateSHA256)};
  }
};

// The plan, and the authority's own when it got that far.
std::pair<certcore::plan, std::optional<pki::MasterPlan>> planMaster(const certcore::Certs& c,
                                                                     const masterArgs& a);
// Gives an error, never a partly filled reply, when the plan is blocked or signing fails. ctx is
// only handed on to the refusal and the journal.
base::Result<CertMasterReply> masterIntermediate(const certcore::Certs& c, const mcp::Context* ctx,
                                                 const masterArgs& a);

// Changes the schema in place; masterRow installs it as the row's AdjustSchema hook.
void closeMasterInput(boost::json::object& schema);
Row masterRow(std::shared_ptr<const certcore::Certs> c);

}  // namespace tools::certs
