// What a service hands to the serving runtime (agentsvc::Main).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/identity.h"
#include "agentsvc/runtime.h"
#include "internal/base/error.h"

namespace mcp {
class Registry;
}

namespace agentsvc {

struct Options {
  agent::ServiceName Service;
  std::string Version;
  std::function<base::Error(Runtime&, mcp::Registry&)> RegisterTools;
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
