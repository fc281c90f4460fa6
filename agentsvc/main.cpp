#include "agentsvc/main.h"

#include <cstdlib>
#include <string.h>
#include <thread>

#include "agent/identity.h"
#include "agentsvc/agent_tools.h"
#include "agentsvc/runtime.h"
#include "agentsvc/settings.h"
#include "agentsvc/signals.h"
#include "audit/audit.h"
#include "auth/auth.h"
#include "config/config.h"
#include "fleet/gate.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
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
  auto loaded =
      config::LoadAgent(opts.ConfigPath, opts.Service, opts.AllowMissingConfig || opts.ConfigPath.empty());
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
  auto fence = OpenFence(opts, rt->Cfg);
  if (!fence) return fence.error();
  rt->Fence = *fence;

  // 6. Registry: the agent's own tools, then the service's.
  auto registry = mcp::NewRegistry();
  RegisterAgentTools(*rt, opts, *registry);
  if (opts.RegisterTools) {
    if (base::Error err = opts.RegisterTools(*rt, *registry)) return err;
  }

  // 7. to 12. The tool server's settings, checked in start-up's order; the
  // streamable endpoint is not advertised when they switch it off.
  auto settings = SettingsFrom(rt->Cfg, opts, identity);
  if (!settings) return settings.error();
  if (!mcp::StreamEnabled(settings->server)) rt->SetIdentity(Advertised(rt->ID(), settings->server));
  mcp::ServerParts parts;
  parts.tools = registry;
  parts.validator = *validator;
  parts.identifyAgent = opts.IdentifyAgent;
  parts.acceptSharedToken = opts.AcceptSharedToken;
  parts.fleet = std::make_shared<fleet::Gate>(rt->Fence, settings->fleet);

  // 11. Audit trail.
  const std::string& trailPath = settings->auditTrail;
  if (trailPath.empty()) {
    base::Logf("agentsvc: WARNING auditing is DISABLED by configuration");
  } else {
    auto opened = audit::Open(trailPath);
    if (!opened) {
      return base::Fail("audit trail {}: {} (set mcp.auditTrail to \"off\" to run without one)", trailPath,
                          base::Cause(opened.error()));
    }
    trail = *opened;
    parts.audit = trail;
    base::Logf("agentsvc: audit trail {} (full arguments for {})", trailPath,
               base::ListV(settings->server.auditArgumentsFor));
  }
  auto server = mcp::NewServer(std::move(settings->server), std::move(parts));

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
