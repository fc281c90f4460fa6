// What the configuration, the environment and the service's options decide
// for the serving agent's tool server, its fleet gate and its audit trail,
// derived in one step before anything is opened.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/identity.h"
#include "agentsvc/options.h"
#include "config/config.h"
#include "fleet/gate.h"
#include "internal/base/error.h"
#include "mcp/settings.h"

namespace agentsvc {

struct ServeSettings {
  mcp::ServerSettings server;
  fleet::GateSettings fleet;
  std::string auditTrail;  // the trail's absolute path; empty: the trail is off
};

// The settings, with their checks in start-up's order: the revocation
// grace (and where the lists are kept), the TLS pair (QUORVANE_TLS_CERT and QUORVANE_TLS_KEY, both or
// neither, win over mcp.tlsCert and mcp.tlsKey), the audit trail's path.
// The server information is the identity's (without the streamable endpoint
// when the settings switch it off) and the service's instructions.
base::Result<ServeSettings> SettingsFrom(const config::AgentConfig& cfg, const Options& opts,
                                         const agent::Identity& identity);

// The audit trail's absolute path as mcp.auditTrail gives it for the
// service (by default under /var/log/quorvane); empty when it says off.
base::Result<std::string> AuditTrailPath(const config::MCPConfig& m, std::string_view service);

// The fleet term fence of the service: none, and nothing logged, when the
// service runs without one (Options::NoFleetFence); else fleet::OpenFence.
base::Result<std::shared_ptr<fleet::TermFence>> OpenFence(const Options& opts,
                                                          const config::AgentConfig& cfg);

// The identity as it is advertised under these settings: without the
// streamable endpoint when they switch it off.
agent::Identity Advertised(agent::Identity identity, const mcp::ServerSettings& s);

// The instructions text the server gives in its server information.
std::string serviceInstructions(std::string_view service);

// /var/log/quorvane/<service>/audit.jsonl, under the host root.
base::Result<std::string> defaultAuditTrail(std::string_view service);

// Where the service keeps the list in force of each file of
// mcp.clientCRLDir for its next start: /var/db/quorvane/client-crl/<service>
// under the host root, beside the other state it keeps across restarts
// (the fleet term's /var/db/quorvane/fleet-term).
base::Result<std::string> ClientCRLKeptDir(std::string_view service);

}  // namespace agentsvc
