// The renewal engine (pki/certrenew) as the tools run it: over their
// dependencies, with their service runner. Also the tools that ride on it
// (cert.authority_ensure, cert.issue) and the first-boot and daily jobs.
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/made.h"
#include "pki/authority.h"
#include "pki/certreload/certreload.h"
#include "pki/certrenew/certrenew.h"
#include "pki/installca/installca.h"
#include "tools/certs/internal.h"

namespace tools::certs {

// The engine's record and names, as the tools and the jobs use them.
using base::kLeftOut;
using base::kReloadDropped;
using base::kReloadOwed;
using base::kUnfinished;
using certrenew::kOwnService;
using renewal = certrenew::Renewal;
using snapshotMap = certrenew::SnapshotMap;
using owedRun = certrenew::OwedRun;

// What the engine stands on, from the tools' dependencies.
certrenew::Deps engineDepsOf(const certcore::certDeps& cd);

// The engine over the tools' dependencies (certrenew::Run).
std::pair<renewal, base::Error> runRenewal(const certcore::certDeps& cd, const installca::Config& c,
                                           const certreload::Runner& runner, bool fromTool, bool dry);

// What follows the error of an ACME part that could not run, in cert.renew's
// "acme-not-run" warning and the daily job's line alike: that none was
// renewed, and what finishes it.
std::string acmeNotRun(const base::Error& err);

// The ensure plan's blocks and warnings and would sentence into p.
void fromInstallca(certcore::plan& p, const installca::Plan& ip);

// The deps' service runner as a reload runner; without one every command
// fails as not run.
class depsRunner final : public certreload::Runner {
 public:
  explicit depsRunner(std::shared_ptr<svcrun::Runner> r) : r_(std::move(r)) {}
  base::Result<svcrun::Result> Run(std::string_view service, std::string_view verb) const override;

 private:
  std::shared_ptr<svcrun::Runner> r_;
};

// cert.authority_ensure's reply.
struct CertEnsureReply {
  Reporter Agent{};
  installca::Report Report{};
  AuthorityStatus Authority{};
  std::vector<certreload::Outcome> Reloads{};
  // What could not be done after a change was made (a flush, a later
  // step), each by its id; only when there is one.
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertEnsureReply;
    return std::tuple{F("agent", &R::Agent), F("report", &R::Report), F("authority", &R::Authority),
                      F("reloads", &R::Reloads), F("warnings", &R::Warnings, jsonio::kSkipEmpty)};
  }
};

// cert.issue's reply.
struct CertIssueReply {
  Reporter Agent{};
  bool DryRun = false;
  std::string Would{};
  certcore::CertInfo Certificate{};
  // What could not be done once the certificate was issued and stored
  // (the store not flushed after it), as tools::WarningsOf gives it.
  std::vector<pki::Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertIssueReply;
    return std::tuple{F("agent", &R::Agent), F("dry_run", &R::DryRun), F("would", &R::Would),
                      F("certificate", &R::Certificate), F("warnings", &R::Warnings, jsonio::kSkipEmpty)};
  }
};

// cert.authority_ensure: its plan (blockers only), and the tool, which acts
// on its first call.
certcore::plan planEnsure(const certcore::Certs& c);
base::Result<CertEnsureReply> ensure(const certcore::Certs& c, const mcp::Context* ctx);

// cert.issue: its plan, with the authority it opened when it got that far,
// and the tool.
std::pair<certcore::plan, std::optional<pki::Authority>> planIssue(const certcore::Certs& c,
                                                                   const certcore::p2Args& a);
base::Result<CertIssueReply> issue(const certcore::Certs& c, const mcp::Context* ctx,
                                   const certcore::p2Args& a);

// The engine for a tool of c: its service runner, the own service left to
// the operator.
std::pair<renewal, base::Error> renewRun(const certcore::Certs& c, const installca::Config& cfg, bool dry);

}  // namespace tools::certs
