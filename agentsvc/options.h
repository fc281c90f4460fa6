// What a service hands to the serving runtime (agentsvc::Main).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/identity.h"
#include "agentsvc/runtime.h"
#include "internal/base/error.h"

namespace mcp {
class Registry;
}

namespace agentsvc {

// One step of the service's own part of the start, named as the start
// sequence reads it ("settle what a crash left", "register the tool
// groups"). The steps run in their order once the agent's own tools are
// registered and before the tool server is made; an error ends the start
// with it, and a signal stops the start before the next step.
struct StartStep {
  std::string name;
  std::function<base::Error(Runtime&, mcp::Registry&)> run;
};

struct Options {
  agent::ServiceName Service;
  std::string Version;
  // The service's steps: what it builds, settles, starts and registers.
  std::vector<StartStep> ServiceSteps;
  std::string ConfigPath;
  bool AllowMissingConfig = false;
  std::string DevToken;
  // Maps a token to a named agent; never set by this program.
  std::function<std::pair<std::string, bool>(std::string_view token)> IdentifyAgent;
  bool AcceptSharedToken = false;
  ResourceReporterFn ResourceReporter;
  bool NoFleetFence = false;
};

}  // namespace agentsvc
