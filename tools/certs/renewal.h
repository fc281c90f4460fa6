// The renewal engine, shared by cert.authority_ensure, the renewing tools and
// the daily job: under the authority lock it first finishes the reloads an
// interrupted run owed, then plans, keeps a copy of every certificate about
// to be replaced (in memory, and on disk in the store's journal of reloads
// owed, so a crash cannot lose a reload), lets the ensure step do the work,
// then reloads each service whose configuration names a changed
// certificate, putting the old certificate back for a service that cannot
// load the new one. A dry run only plans and asks each service's status.
//
// Also the tools that ride on it (cert.authority_ensure, cert.issue) and the
// first-boot and daily jobs.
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

#include "pki/authority.h"
#include "pki/certreload/certreload.h"
#include "pki/installca/installca.h"
#include "tools/certs/internal.h"

namespace tools::certs {

// The agent's own rc.d service: it cannot restart itself from a tool.
inline constexpr std::string_view kOwnService = "quorvane_host";

// What one engine run did (or, dry, would do).
struct renewal {
  installca::Report report{};                      // empty after a dry run
  std::vector<installca::ServiceResult> services;  // the report's, or the planned ones
  std::vector<certreload::Outcome> reloads;
  // Store entries the run could not settle, each with why (one caught
  // between the two renames of its replacement): none is passed over in
  // silence, and no service is asked to load an entry that is absent.
  std::map<std::string, std::string> unsettled;
  // Store entries a running process is changing, with its id: left for the
  // next run, and no failure.
  std::map<std::string, int64_t> changing;
  // What the run let go that its caller must hear of, one sentence each: a
  // reload owed whose record was dropped.
  std::vector<std::string> notes;

  // "renewed=<entries> reloads=<service:outcome,...> ".
  std::string journalFields() const;
};

// Store entry name to the copy of its files taken before the change.
using snapshotMap = std::map<std::string, certstore::Snapshot>;

// The engine. The error is the lock's, the copy's or the ensure step's; a
// service that fails to load its certificate is an outcome, not an error.
std::pair<renewal, base::Error> runRenewal(const certcore::certDeps& cd, const installca::Config& c,
                                           const certreload::Runner& runner, bool fromTool, bool dry);
std::pair<renewal, base::Error> dryRenewal(const certcore::certDeps& cd, const installca::Config& c,
                                           const certreload::Runner& runner, bool fromTool);

base::Result<snapshotMap> snapshotsFor(const certcore::certDeps& cd, const installca::Plan& p);
// The services to reload for the entries, and the configurations that name
// one but belong to no service the agent knows.
base::Result<std::pair<std::vector<certreload::Target>, std::vector<std::string>>> reloadTargets(
    const certcore::certDeps& cd, const std::vector<std::string>& entries);
// The reloads of the changed entries, putting back from snaps the entries
// of a service that fails. *owed (when given) gets the entries whose
// reload is still owed afterwards: every one when the reload could not be
// planned, and those whose previous files could not be put back.
std::vector<certreload::Outcome> reloadChanged(const certcore::certDeps& cd,
                                               const std::vector<std::string>& changed,
                                               const certreload::Runner& runner, bool fromTool,
                                               const snapshotMap& snaps,
                                               std::set<std::string>* owed = nullptr);

// What finishing the reloads an interrupted run owed came to.
struct owedRun {
  std::vector<certreload::Outcome> outcomes;
  // The records still owed afterwards.
  snapshotMap still;
  // The entries whose record waits, as they are caught mid-change, and why.
  std::map<std::string, std::string> waiting;
  // The records dropped that the operator must hear of, one sentence each.
  std::vector<std::string> dropped;
};

// The reloads an interrupted run owed (the store's journal), finished as
// that run would have finished them: each owing entry's services are
// tested and reloaded, or get the previous files back. A record whose
// entry is gone, or was made again with another key (its previous files
// cannot go back over that key), is dropped; one whose entry is caught
// between the two renames of a replacement waits, and its services are not
// asked while the entry is absent.
base::Result<owedRun> finishOwedReloads(const certcore::certDeps& cd, const certreload::Runner& runner,
                                        bool fromTool);
std::vector<installca::ServiceResult> plannedRenewals(const installca::Plan& p);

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
  // Only when the certificate was issued and stored but the store could
  // not be flushed (pki::UnflushedFinding).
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
