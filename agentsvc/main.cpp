#include "agentsvc/main.h"

#include <chrono>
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

// How long a step of the start may go on after the first signal before the
// process is ended: a step stops at its end, and none that works ends later.
constexpr std::chrono::milliseconds kStartStopLimit{1000};
// How often the watcher looks for a second signal meanwhile.
constexpr std::chrono::milliseconds kStartLook{50};

// The second signal ends the process at once: the first one already started
// the orderly shutdown, and whoever sends another does not want to wait.
// The first one, while the agent is starting, stops the start at the next
// step; a step still running a second later (waiting on a lock, a file or a
// peer) does not hold the agent, and the process ends.
void escalateOnSecondSignal(SignalQueue& q, StartSteps& start) {
  if (q.Take() == 0) return;
  // A second signal meanwhile is acted on at once, below.
  std::string step;
  bool over = false;
  for (auto waited = std::chrono::milliseconds(0); !over && waited < kStartStopLimit && !q.Pending();
       waited += kStartLook) {
    over = start.WaitEnd(kStartLook, &step);
  }
  if (!over && !q.Pending()) {
    base::Logf("agentsvc: signal during start-up; the step \"{}\" did not stop within a second, terminating",
               step);
    TerminateSelf();
  }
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
  StartSteps start;
  std::thread watcher([&] { escalateOnSecondSignal(escalation, start); });
  std::shared_ptr<audit::Sink> trail;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (trail) (void)trail->Close();
    start.End();
    escalation.Done();
    watcher.join();
    UnsubscribeSignals(escalationSub);
    UnsubscribeSignals(shutdownSub);
  }};

  // Each step of the start begins here; a signal that came before it stops
  // the start instead (the agent returns no error, as after a signal while
  // serving).
  auto stopBefore = [&](std::string_view step) {
    start.Begin(step);
    if (!shutdown.Pending()) return false;
    base::Logf("agentsvc: signal during start-up, stopping before the step \"{}\"", step);
    return true;
  };

  // 2. Configuration.
  if (stopBefore("load the configuration")) return {};
  auto loaded =
      config::LoadAgent(opts.ConfigPath, opts.Service, opts.AllowMissingConfig || opts.ConfigPath.empty());
  if (!loaded) return loaded.error();
  config::AgentConfig cfg = std::move(*loaded);

  // 3. Bearer token.
  if (stopBefore("settle the bearer token")) return {};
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
  if (stopBefore("build the host identity")) return {};
  agent::Identity identity =
      agent::BuildIdentity(agent::InputsFromConfig(opts.Service, opts.Version, cfg), agent::ThisHost());
  cfg.hostId = identity.HostID;
  cfg.hostname = identity.Hostname;
  cfg.instanceId = identity.InstanceID;
  auto rt = std::make_shared<Runtime>(cfg, identity, opts.ResourceReporter);

  // 5. Fence.
  if (stopBefore("open the fleet term fence")) return {};
  auto fence = OpenFence(opts, rt->Cfg);
  if (!fence) return fence.error();
  rt->Fence = *fence;

  // 6. Registry: the agent's own tools, then the service's steps in their
  // order (for the host: build the adapters, settle what a crash left, start
  // the background work, register the tool groups).
  if (stopBefore("register the agent's tools")) return {};
  auto registry = mcp::NewRegistry();
  RegisterAgentTools(*rt, opts, *registry);
  for (const StartStep& step : opts.ServiceSteps) {
    if (stopBefore(step.name)) return {};
    if (base::Error err = step.run(*rt, *registry)) return err;
  }

  // 7. to 10. and 12. The tool server's settings, checked in start-up's
  // order; the streamable endpoint is not advertised when they switch it
  // off.
  if (stopBefore("configure the tool server")) return {};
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
  if (stopBefore("open the audit trail")) return {};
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

  // 14. Serve. What the server reads and binds before it serves (the
  // masters' authority, the client revocation lists, the address, the
  // certificate and key) is read in steps of the start, so a signal stops
  // a slow read of them as it stops every other step. A start stopped once
  // the address is bound closes it again.
  if (stopBefore("read the masters' authority and the client revocation lists")) return {};
  if (base::Error err = server->Prepare()) return err;
  if (stopBefore("listen")) return {};
  auto listening = server->Listen();
  if (!listening) return listening.error();
  if (!*listening) return {};
  auto stopBeforeServing = [&](std::string_view step) {
    if (!stopBefore(step)) return false;
    (void)server->Shutdown();
    return true;
  };
  if (stopBeforeServing("read the TLS certificate and key")) return {};
  if (base::Error err = server->LoadTLS()) return err;
  // The start is over: a signal from now on is the orderly shutdown's.
  if (stopBeforeServing("serve")) return {};
  start.End();
  base::Error served;
  std::thread serverTask([&] {
    served = server->Serve();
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
