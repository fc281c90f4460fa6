// The five tools every agent answers before its service's own: agent.ping,
// agent.health, agent.heartbeat, agent.identity and agent.register. They tell
// a caller which machine and which agent process answered, and give fleet
// control planes the identity, heartbeat and registration documents.
#pragma once

#include "agentsvc/options.h"
#include "agentsvc/runtime.h"

namespace mcp {
class Registry;
}

namespace agentsvc {

// Registers the five tools on reg, in the order named above. Each handler reads rt
// (which must outlive reg's use); agent.health keeps the service name and
// version of opts. None of them reads its arguments or fails.
void RegisterAgentTools(Runtime& rt, const Options& opts, mcp::Registry& reg);

}  // namespace agentsvc
