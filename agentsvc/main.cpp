#include "agentsvc/main.h"

#include <cstdlib>
#include <thread>

#include <string.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "agent/identity.h"
#include "agentsvc/agent_tools.h"
#include "agentsvc/fence.h"
#include "agentsvc/runtime.h"
#include "agentsvc/signals.h"
#include "audit/audit.h"
#include "auth/auth.h"
#include "config/config.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "host/root/root.h"
#include "mcp/registry.h"
#include "mcp/server.h"

namespace agentsvc {

namespace {

// The second signal ends the process at once: the first one already started
// the orderly shutdown, and whoever sends another does not want to wait.
void escalateOnSecondSignal(SignalQueue& q) {
  if (q.Take() == 0) return;
  if (q.Take() == 0) return;
  base::Logf("agentsvc: second signal, terminating immediately");
  TerminateSelf();
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string serviceInstructions(std::string_view service) {
  (void)service;  // only the host agent runs from this program, and it has no text of its own
  return "Always start with agent.ping (auth + which system). This MCP is bound to one FreeBSD system: "
         "systemId/hostId identify the machine; agentId is systemId/service/instanceId for this process. "
         "Many hosts run the same service type \u2014 use systemId to tell them apart. Tools are grouped by "
         "prefix. Open tools/list and read each tool's description: it says what to fill, where ids come "
         "from, and enums for constrained fields. "
         "Use domain *.list tools before mutating resources.";
}

base::Result<std::chrono::nanoseconds> clientCRLGrace(int64_t seconds) {
  constexpr int64_t kMax = 2592000;  // 30 days
  if (seconds < 0 || seconds > kMax) {
    return base::Error::New(fmt::format(
        "mcp.clientCRLGraceSec: {} is out of range; set it to 0 (the default, one day) or a number of seconds up to "
        "{} (30 days): a longer grace would let a revoked certificate back in for that long",
        seconds, kMax));
  }
  return std::chrono::nanoseconds(std::chrono::seconds(seconds));
}

base::Result<std::string> defaultAuditTrail(std::string_view service) {
  return hostroot::Path("/var/log/quorvane/" + std::string(service) + "/audit.jsonl");
}

base::Error Main(const Options& opts) {
  // 1. Signals, and the clean-ups that run however Main returns, in order:
  // the audit trail, the done notice, the escalation queue, the shutdown queue.
  SignalQueue shutdown(1);
  SignalQueue escalation(2);
  int shutdownSub = SubscribeSignals([&](int sig) { shutdown.Offer(sig); });
  int escalationSub = SubscribeSignals([&](int sig) { escalation.Offer(sig); });
  std::thread watcher([&] { escalateOnSecondSignal(escalation); });
  std::shared_ptr<audit::Sink> trail;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (trail) (void)trail->Close();
    escalation.Done();
    watcher.join();
    UnsubscribeSignals(escalationSub);
    UnsubscribeSignals(shutdownSub);
  }};

  // 2. Configuration.
  auto loaded = config::LoadAgent(opts.ConfigPath, opts.Service, opts.AllowMissingConfig || opts.ConfigPath.empty());
  if (!loaded) return loaded.error();
  config::AgentConfig cfg = std::move(*loaded);

  // 3. Bearer token.
  if (cfg.auth.tokenFile.empty() && cfg.auth.token.empty()) {
    if (!opts.DevToken.empty()) {
      cfg.auth.token = opts.DevToken;
      base::Logf("agentsvc: using DevToken (not for production)");
    } else if (std::string env = envOr("QUORVANE_AGENT_TOKEN"); !env.empty()) {
      cfg.auth.token = env;
    } else {
      return base::Error::New("auth.token / auth.tokenFile / QUORVANE_AGENT_TOKEN required");
    }
  }
  auto validator = auth::NewValidatorFromConfig(cfg.auth.token, cfg.auth.tokenFile);
  if (!validator) return validator.error();
  // The validator holds the token now; the configuration keeps no copy.
  if (!cfg.auth.token.empty()) {
    ::explicit_bzero(cfg.auth.token.data(), cfg.auth.token.size());
    cfg.auth.token.clear();
  }

  // 4. Identity; the names it settled on go back into the configuration.
  agent::Identity identity = agent::BuildIdentity(agent::InputsFromConfig(opts.Service, opts.Version, cfg));
  cfg.hostId = identity.HostID;
  cfg.hostname = identity.Hostname;
  cfg.instanceId = identity.InstanceID;
  auto rt = std::make_shared<Runtime>(cfg, identity, opts.ResourceReporter);

  // 5. Fence.
  auto fence = openFence(opts, rt->Cfg);
  if (!fence) return fence.error();
  rt->Fence = *fence;

  // 6. Registry: the agent's own tools, then the service's.
  auto registry = mcp::NewRegistry();
  RegisterAgentTools(*rt, opts, *registry);
  if (opts.RegisterTools) {
    if (base::Error err = opts.RegisterTools(*rt, *registry)) return err;
  }

  // 7. Tool server.
  const config::MCPConfig& m = rt->Cfg.mcp;
  auto server = mcp::NewServer(m.listen, m.path, *validator, registry);
  server->Fence = rt->Fence;
  if (!opts.NoFleetFence) {
    server->FleetMasterCAFile = std::string(base::TrimSpace(m.fleetMasterCAFile));
    server->FleetMasterCertByProxy = m.fleetMasterCertByProxy;
  }
  server->ClientCRLDir = std::string(base::TrimSpace(m.clientCRLDir));
  auto grace = clientCRLGrace(m.clientCRLGraceSec);
  if (!grace) return grace.error();
  server->ClientCRLGrace = *grace;
  server->IdentifyAgent = opts.IdentifyAgent;
  server->AcceptSharedToken = opts.AcceptSharedToken;

  // 8. Server information.
  auto serverInfo = [&](const agent::Identity& id) {
    std::map<std::string, std::string> info = agent::MCPServerInfo(id);
    info["instructions"] = serviceInstructions(opts.Service);
    return info;
  };
  server->ServerInfo = serverInfo(identity);

  // 9. Streamable endpoint: not advertised when it is switched off.
  if (!m.streamPath.empty()) server->StreamPath = m.streamPath;
  if (!server->StreamEnabled()) {
    identity = rt->ID();
    identity.MCPStreamPath.clear();
    identity.StreamEndpoint.clear();
    rt->SetIdentity(identity);
    server->ServerInfo = serverInfo(identity);
  }

  // 10. TLS: the environment's pair, whole, wins over the configured one.
  std::string envCert = envOr("QUORVANE_TLS_CERT");
  std::string envKey = envOr("QUORVANE_TLS_KEY");
  if (envCert.empty() != envKey.empty()) {
    return base::Error::New(
        "QUORVANE_TLS_CERT and QUORVANE_TLS_KEY must be set together; only one was given, and half a TLS "
        "configuration is not TLS");
  }
  server->TLSCertFile = envCert.empty() ? m.tlsCert : envCert;
  server->TLSKeyFile = envKey.empty() ? m.tlsKey : envKey;

  // 11. Audit trail.
  std::string trailPath(base::TrimSpace(m.auditTrail));
  if (trailPath.empty()) {
    auto def = defaultAuditTrail(opts.Service);
    if (!def) {
      return base::Errorf("audit trail /var/log/quorvane/{}/audit.jsonl: {} (set mcp.auditTrail to \"off\" to run "
                          "without one)",
                          opts.Service, base::W(def.error()));
    }
    trailPath = *def;
  }
  std::string lowered = trailPath;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lowered == "off" || lowered == "none" || lowered == "false" || lowered == "disabled") {
    base::Logf("agentsvc: WARNING auditing is DISABLED by configuration");
  } else {
    if (trailPath[0] != '/') {
      return base::Errorf("mcp.auditTrail {} is neither an absolute path nor a way of saying off",
                          base::Quote(trailPath));
    }
    auto opened = audit::Open(trailPath);
    if (!opened) {
      return base::Errorf("audit trail {}: {} (set mcp.auditTrail to \"off\" to run without one)", trailPath,
                          base::W(opened.error()));
    }
    trail = *opened;
    server->Audit = trail;
    server->AuditArgumentsFor = m.auditArgumentsFor;
    base::Logf("agentsvc: audit trail {} (full arguments for {})", trailPath, base::ListV(m.auditArgumentsFor));
  }

  // 12. Sessions and origins.
  server->AllowedOrigins = m.allowedOrigins;
  if (m.sessionTtlSec > 0) server->SessionTTL = std::chrono::seconds(m.sessionTtlSec);
  if (m.keepAliveSec > 0) server->KeepAlive = std::chrono::seconds(m.keepAliveSec);
  server->MaxSessions = m.maxSessions;

  // 13.
  identity = rt->ID();
  base::Logf("agentsvc: systemId={} agentId={} host={} service={} listen={} endpoint={}", identity.SystemID,
             identity.AgentID, identity.Hostname, identity.Service, identity.Listen, identity.Endpoint);

  // 14. Serve; the server's result wakes the wait below as a signal would.
  base::Error served;
  std::thread serverTask([&] {
    served = server->ListenAndServe();
    shutdown.Done();
  });

  // 15. Whichever comes first: the server's end or a signal.
  int sig = shutdown.Take();
  if (sig == 0) {
    serverTask.join();
    return served;
  }
  base::Logf("agentsvc: signal, shutting down agentId={}", identity.AgentID);
  (void)server->Shutdown();
  serverTask.join();
  return {};
}

}  // namespace agentsvc
