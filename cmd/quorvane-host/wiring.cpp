#include "cmd/quorvane-host/wiring.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/client/solvers.h"
#include "acme/renewal/index.h"
#include "acme/server/endpoint/endpoint.h"
#include "agentsvc/settings.h"
#include "audit/audit.h"
#include "cmd/quorvane-host/check.h"
#include "crlcheck/checker.h"
#include "fleet/fence.h"
#include "host/artifact/artifact.h"
#include "host/facts/kernel.h"
#include "host/usage/historyfile.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "tools/acme/acme.h"
#include "tools/certs/certs.h"
#include "tools/control/control.h"
#include "tools/metrics/metrics.h"
#include "tools/metrics/sampler.h"
#include "tools/observe/observe.h"
#include "tools/packages/packages.h"

namespace cmd {

namespace {

// Each group's rows over the adapters its record declares.
std::vector<tools::Row> observeRows(const HostDeps& h) { return tools::observe::Rows({h, h.facts}); }

std::vector<tools::Row> packagesRows(const HostDeps& h) {
  return tools::packages::Rows({h, h.owners, h.packages});
}

std::vector<tools::Row> controlRows(const HostDeps& h) { return tools::control::Rows(h); }

std::vector<tools::Row> metricsRows(const HostDeps& h) { return tools::metrics::Rows({h, h.usage}); }

}  // namespace

std::vector<std::vector<tools::Row>> toolTables(const HostDeps& d, const tools::certcore::certDeps& cd) {
  // A new tool group adds its table here, in its place in the order: the
  // artifacts, info and storage (observe), packages and package_owner
  // (packages), the host-control tools, the metrics, the certificates.
  std::vector<std::vector<tools::Row>> tables;
  tables.push_back(observeRows(d));
  tables.push_back(packagesRows(d));
  tables.push_back(controlRows(d));
  tables.push_back(metricsRows(d));
  // The ACME tools join the certificate table: its meta tools list and
  // preflight them.
  tables.push_back(tools::certs::Rows(d, cd, {tools::acme::Table()}));
  return tables;
}

base::Error registerGroups(mcp::Registry& reg, const HostDeps& d, const tools::certcore::certDeps& cd) {
  for (const auto& table : toolTables(d, cd)) {
    if (base::Error err = tools::registerAll(reg, table)) return err;
  }
  return {};
}

void startEndpoint(const tools::deps& d, const tools::certcore::certDeps& cd) {
  acmeserver::endpointDeps ed;
  ed.authorityDir = cd.authorityDir;
  ed.unplaced = cd.unplaced;
  ed.fqdn = cd.fqdn;
  ed.hostname = cd.hostname;
  ed.ownNames = cd.ownNames();
  ed.crlBase = cd.crlBase();
  ed.now = cd.now;
  ed.endpointGet = cd.acme.endpointGet;
  ed.settings = cd.acme.endpoint;
  acmeserver::startACMEEndpoint(
      [logf = d.logf](std::string_view line) {
        if (logf) logf(std::string(line));
      },
      ed);
}

HostDeps buildDeps(HostControl control, std::function<agent::Identity()> identity,
                   std::function<domain::HostStamp()> stamp) {
  HostDeps d;
  d.facts = hostfacts::Default();
  d.owners = pkgowner::Default();
  d.packages = pkginventory::Default();
  d.identity = std::move(identity);
  d.stamp = std::move(stamp);
  d.services = std::move(control.services);
  d.runner = std::move(control.runner);
  d.power = power::NewController(std::move(control.init));
  d.guard = defaultGuard();
  d.logf = [](const std::string& line) { base::Log(line); };
  return d;
}

std::vector<agentsvc::StartStep> serviceSteps() {
  // What the steps build and hand on to the next, for as long as the agent
  // runs: the tool groups keep the adapters.
  struct Built {
    HostDeps d;
    tools::certcore::certDeps cd;
  };
  auto b = std::make_shared<Built>();
  return {
      {"build the host adapters",
       [b](agentsvc::Runtime& rt, mcp::Registry&) {
         b->d = buildDeps(
             defaultHostControl(), [&rt] { return rt.ID(); }, [&rt] { return rt.Stamp(); });
         b->d.reporter = [&rt] {
           return rt.Read([](const agent::Identity& id) { return tools::reporterOf(id); });
         };
         b->cd = tools::certcore::newCertDeps(rt.Cfg.fqdn, rt.Cfg.hostname);
         return base::Error();
       }},
      {"settle what a crash left",
       [b](agentsvc::Runtime& rt, mcp::Registry&) {
         settleAtStart(runtimeFiles(rt), b->d, b->cd);
         return base::Error();
       }},
      // The first sample is taken here; the program stops the sampler once
      // the runtime has returned. The ACME endpoint's listener, when one is
      // configured, lives as long as the process.
      {"start the background work",
       [b](agentsvc::Runtime& rt, mcp::Registry&) {
         b->d.usage = tools::metrics::startUsage(tools::metrics::defaultUsageEnv(), rt.Cfg.dataDir,
                                                 [](std::string_view line) { base::Log(line); });
         logAdapters(adapterTable(b->d));
         startEndpoint(b->d, b->cd);
         return base::Error();
       }},
      {"register the tool groups",
       [b](agentsvc::Runtime&, mcp::Registry& reg) { return registerGroups(reg, b->d, b->cd); }},
  };
}

RuntimeFiles runtimeFiles(const agentsvc::Runtime& rt) {
  RuntimeFiles f;
  if (rt.Fence) f.fenceFile = rt.Fence->path();
  // A trail path the settings refuse ends start-up later, with its reason.
  if (auto trail = agentsvc::AuditTrailPath(rt.Cfg.mcp, rt.ID().Service); trail.ok()) f.auditTrail = *trail;
  f.usageDir = rt.Cfg.dataDir;
  if (!base::TrimSpace(rt.Cfg.mcp.clientCRLDir).empty()) {
    // A place the settings cannot give ends start-up later, with its reason.
    if (auto kept = agentsvc::ClientCRLKeptDir(rt.ID().Service); kept.ok()) f.crlKeptDir = *kept;
  }
  return f;
}

namespace {

// One store that a crash can leave something in, settled at start: skipped
// where the store is not configured, its failure logged as failed + the
// error's text.
struct Settler {
  bool configured;
  std::string_view failed;
  std::function<base::Error()> settle;
};

// What happens after a crash: the one list of everything the next start
// settles, each store by its own settle, in this order, before any tool is
// registered and before the usage sampler, the audit trail or a tool writes
// again. Every change is written whole elsewhere and swapped in by renames,
// so what a crash can leave is a hidden copy whose maker is gone
// (fsutil/hidden.h) or a change caught between its renames. A store added
// to the program that writes so adds its row here. Failures are logged; the
// agent serves on, and each change settles again before it acts.
std::vector<Settler> settlers(const RuntimeFiles& f, const HostDeps& d, const tools::certcore::certDeps& cd) {
  return {
      // The fleet term fence's temporaries.
      {!f.fenceFile.empty(),
       "agentsvc: what an interrupted write of the fleet term left could not all be removed: ",
       [&] { return fleet::SettleTermFence(f.fenceFile); }},
      // The audit trail's digest key's temporaries.
      {!f.auditTrail.empty(),
       "audit: what an interrupted making of the digest key left could not all be removed: ",
       [&] { return audit::SettleKey(f.auditTrail); }},
      // The usage history's temporaries.
      {!f.usageDir.empty(), "usage: ", [&] { return usage::Settle(f.usageDir); }},
      // The kept client revocation lists' temporaries.
      {!f.crlKeptDir.empty(),
       "crlcheck: what an interrupted keeping of the revocation lists left could not all be removed: ",
       [&] { return crlcheck::SettleKept(f.crlKeptDir); }},
      // The rc.conf files' temporaries.
      {d.services != nullptr, "rc.conf: what an interrupted edit left could not all be removed: ",
       [&] { return d.services->Settle(); }},
      // The trust store: an interrupted change finished or put back by its
      // journal, then its temporaries and set-aside files.
      {!cd.unplaced,
       "trust store: an interrupted change could not be settled: ", [&] { return cd.trust.Settle(); }},
      // The certificate authority (a rollover's set-aside authority put
      // back, its working copies removed) and the certificate store (an
      // entry set aside by a replacement put back, working copies, the
      // reload journal's copies and temporaries removed, and an entry the
      // revocation record holds revoked marked so, when a crash or a failed
      // flush came between the record and the mark), then the revocation
      // lists that are due issued (a publication that failed after its
      // change leaves them so).
      {!cd.unplaced, "host: certificates: ", [&] { return tools::certs::settleAtStart(cd); }},
      // The ACME accounts' working directories.
      {!cd.acme.dir.empty(), "acme: what an interrupted registration left could not all be removed: ",
       [&] { return cd.acme.accounts.Settle(); }},
      // The http-01 answers' temporaries.
      {!cd.acme.webroot.empty(), "acme: what an interrupted http-01 answer left could not all be removed: ",
       [&] { return acmecert::Webroot(cd.acme.webroot).Settle(); }},
      // The acme-live index's links.
      {!cd.acme.liveDir.empty(),
       "acme: what an interrupted sync of the acme-live index left could not all be removed: ",
       [&] { return acmerenewal::SettleIndex(cd.acme.liveDir); }},
      // The named artifacts' temporaries.
      {true, "host: what an interrupted artifact sync left could not all be removed: ",
       [] { return artifact::Settle(); }},
  };
}

}  // namespace

void settleAtStart(const RuntimeFiles& f, const HostDeps& d, const tools::certcore::certDeps& cd) {
  for (const Settler& s : settlers(f, d, cd)) {
    if (!s.configured) continue;
    if (base::Error err = s.settle()) base::Log(std::string(s.failed) + err.Text());
  }
}

agent::ResourceReport reportResources(agentsvc::Runtime&) { return tools::observe::artifactResources(); }

}  // namespace cmd
