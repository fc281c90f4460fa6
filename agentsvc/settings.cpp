/*
 * Turns the loaded configuration, the service's options and two environment variables into the
 * settings the tool server starts with. SettingsFrom does the work in a fixed order and returns
 * the first error it meets, so a later problem stays unreported until the earlier one is gone. The
 * smaller functions settle one question each: the audit path, the folder for kept revocation
 * lists, the fence, and what the identity advertises.
 */
#include "agentsvc/settings.h"

#include <cstdlib>

#include "config/ranges.h"
#include "fleet/open.h"
#include "host/root/root.h"
#include "internal/base/text.h"

namespace agentsvc {

namespace {

// An unset variable and an empty one give the same empty string; the null of an unset one must not
// reach std::string.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// A blank setting means the service's default path, and an empty result means that auditing is
// off. For example, " off " is trimmed to "off" and gives an empty string, while "logs/a.jsonl" is
// refused as relative.
base::Result<std::string> AuditTrailPath(const config::MCPConfig& m, std::string_view service) {
  std::string path(base::TrimSpace(m.auditTrail));
  if (path.empty()) {
    auto def = defaultAuditTrail(service);
    if (!def) {
      return base::Fail(
          "audit trail /var/log/quorvane/{}/audit.jsonl: {} (set mcp.auditTrail to \"off\" to run without "
          "one)",
          service, base::Cause(def.error()));
    }
    path = *def;
  }
  // This comes before the check for a leading slash, which would refuse "off" as a relative path.
  if (config::SaysOff(path)) return std::string();
  if (path.front() != '/') {
    return base::Fail("mcp.auditTrail {} is neither an absolute path nor a way of saying off",
                      base::Quote(path));
  }
  return path;
}

std::string serviceInstructions(std::string_view service) {
  (void)service;  // only the host agent runs from this program, and it has no text of its own
  return "Always start with agent.ping (auth + which system). This MCP is bound to one FreeBSD system: "
         "systemId/hostId identify the machine; agentId is systemId/service/instanceId for this process. "
         "Many hosts run the same service type \u2014 use systemId to tell them apart. Tools are grouped by "
         "prefix. Open tools/list and read each tool's description: it says what to fill, where ids come "
         "from, and enums for constrained fields. Use domain *.list tools before mutating resources.";
}

base::Result<std::string> defaultAuditTrail(std::string_view service) {
  return hostroot::Path("/var/log/quorvane/" + std::string(service) + "/audit.jsonl");
}

base::Result<std::string> ClientCRLKeptDir(std::string_view service) {
  return hostroot::Path("/var/db/quorvane/client-crl/" + std::string(service));
}

base::Result<std::shared_ptr<fleet::TermFence>> OpenFence(const Options& opts,
                                                          const config::AgentConfig& cfg) {
  // A null pointer in a successful result stands for running without a fence; agent.ping then
  // shows no fleetTerm.
  if (opts.NoFleetFence) return std::shared_ptr<fleet::TermFence>();
  return fleet::OpenFence(opts.Service, cfg.mcp);
}

// Works on its own copy, so the caller has to store the result for the change to last.
agent::Identity Advertised(agent::Identity identity, const mcp::ServerSettings& s) {
  if (!mcp::StreamEnabled(s)) {
    identity.MCPStreamPath.clear();
    identity.StreamEndpoint.clear();
  }
  return identity;
}

base::Result<ServeSettings> SettingsFrom(const config::AgentConfig& cfg, const Options& opts,
                                         const agent::Identity& identity) {
  const config::MCPConfig& m = cfg.mcp;
  ServeSettings out;
  mcp::ServerSettings& s = out.server;
  s.http.addr = m.listen;
  s.path = m.path;
  s.streamPath = m.streamPath;
  s.http.clientCRLDir = std::string(base::TrimSpace(m.clientCRLDir));
  auto grace = config::ClientCRLGrace(m);
  if (!grace) return grace.error();
  s.http.clientCRLGrace = *grace;
  // The kept folder is resolved only when a list folder is set, so a failure to resolve it cannot
  // stop an agent that uses no lists.
  if (!s.http.clientCRLDir.empty()) {
    auto kept = ClientCRLKeptDir(opts.Service);
    if (!kept) {
      return base::Fail("mcp.clientCRLDir: the folder its lists are kept in across restarts: {}",
                        base::Cause(kept.error()));
    }
    s.http.clientCRLKeptDir = std::move(*kept);
  }
  if (!opts.NoFleetFence) {
    out.fleet.mastersFile = std::string(base::TrimSpace(m.fleetMasterCAFile));
    out.fleet.byProxy = m.fleetMasterCertByProxy;
  }

  // Advertised consults s, so the paths above must be filled in before this.
  s.serverInfo = agent::MCPServerInfo(Advertised(identity, s));
  s.serverInfo["instructions"] = serviceInstructions(opts.Service);

  std::string envCert = envOr("QUORVANE_TLS_CERT");
  std::string envKey = envOr("QUORVANE_TLS_KEY");
  // True when exactly one of the two is empty. Past this check both are given or neither is, so
  // the choices below take certificate and key from the same source.
  if (envCert.empty() != envKey.empty()) {
    return base::Error::New(
        "QUORVANE_TLS_CERT and QUORVANE_TLS_KEY must be set together; only one was given, and half a TLS "
        "configuration is not TLS");
  }
  s.http.tlsCertFile = envCert.empty() ? m.tlsCert : envCert;
  s.http.tlsKeyFile = envKey.empty() ? m.tlsKey : envKey;

  auto trail = AuditTrailPath(m, opts.Service);
  if (!trail) return trail.error();
  out.auditTrail = std::move(*trail);
  if (!out.auditTrail.empty()) s.auditArgumentsFor = m.auditArgumentsFor;

  s.http.allowedOrigins = m.allowedOrigins;
  auto ttl = config::SessionTTL(m);
  if (!ttl) return ttl.error();
  s.sessionTTL = *ttl;
  s.keepAlive = config::KeepAlive(m);
  s.maxSessions = m.maxSessions;
  return out;
}

}  // namespace agentsvc
