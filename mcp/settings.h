// What the tool server is built from: its settings, which start-up derives
// from the configuration in one step, and the parts it works with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mcp/http/message.h"
#include "mcp/http/server.h"

namespace audit {
class Sink;
}

namespace mcp {

class FleetGate;
class Registry;

struct ServerSettings {
  // Listen address, TLS, revocation lists and origins.
  mcphttp::Settings http;
  std::string path;                            // the legacy event-stream path; empty: /mcp/sse
  std::string streamPath;                      // the streamable path; empty: derived from path
  std::chrono::nanoseconds keepAlive{0};       // event-stream keep-alive; 0: the default
  std::chrono::nanoseconds sessionTTL{0};      // session idle time-to-live; 0: the default
  int64_t maxSessions = 0;                     // 0: the default cap, negative: none
  std::vector<std::string> auditArgumentsFor;  // tools whose arguments are audited in full
  // Tools run on this many workers, with this many calls waiting for one at
  // most; a call beyond them is refused. 0: the defaults (toolpool.h).
  size_t toolWorkers = 0;
  size_t toolQueue = 0;
  // Answered by initialize; empty: {name: quorvane-mcp, version: 0.1.0}.
  std::map<std::string, std::string> serverInfo;
};

// The legacy path in effect: /mcp/sse for an empty one.
std::string LegacyPath(const ServerSettings& s);
// The streamable path in effect: the configured one, else the one the
// legacy path implies.
std::string StreamPath(const ServerSettings& s);
// Whether the streamable endpoint is on: its path differs from the legacy
// path.
bool StreamEnabled(const ServerSettings& s);

using ConsoleHandler = std::function<void(const mcphttp::Request& r, mcphttp::Response& w)>;

// What the server works with; every part may be absent.
struct ServerParts {
  std::shared_ptr<Registry> tools;             // absent: a new empty registry
  std::shared_ptr<auth::Validator> validator;  // the shared bearer token
  mcphttp::IdentifyAgentFn identifyAgent;      // maps a token to a named agent
  bool acceptSharedToken = false;              // with identifyAgent: the shared token still admits
  std::shared_ptr<audit::Sink> audit;          // absent: the trail is off
  std::shared_ptr<FleetGate> fleet;            // absent: no fleet claim is read or checked
  ConsoleHandler console;                      // served at GET /console/{ticket}
};

}  // namespace mcp
