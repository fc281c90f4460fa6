#include "agentsvc/main.h"

#include <cstdlib>
#include <thread>

#include "auth/auth.h"
#include "config/config.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "agentsvc/signals.h"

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

base::Error Main(const Options& opts) {
  // 1. Signals, and the clean-ups that run however Main returns, in order.
  SignalQueue shutdown(1);
  SignalQueue escalation(2);
  int shutdownSub = SubscribeSignals([&](int sig) { shutdown.Offer(sig); });
  int escalationSub = SubscribeSignals([&](int sig) { escalation.Offer(sig); });
  std::thread watcher([&] { escalateOnSecondSignal(escalation); });
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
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

  return base::Error::New("the tool server is not built into this version");
}

}  // namespace agentsvc
