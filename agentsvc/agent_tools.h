// The five tools every agent answers before its service's own: agent.ping,
// agent.health, agent.heartbeat, agent.identity and agent.register. They tell
// a caller which machine and which agent process answered, and give fleet
// control planes the identity, heartbeat and registration documents.
#pragma once

#include <vector>

#include "agentsvc/options.h"
#include "agentsvc/runtime.h"
#include "tools/core/typed.h"

namespace mcp {
class Registry;
}

namespace agentsvc {

// The five tools' rows, in the order named above. Their descriptions are
// written out whole and carry no reply schema. Each handler reads rt (which
// must outlive the rows' use); agent.health keeps the service name and
// version of opts. None of them reads its arguments or fails.
std::vector<tools::Row> AgentRows(Runtime& rt, const Options& opts);

// Registers the five rows on reg, as every tool group is registered.
void RegisterAgentTools(Runtime& rt, const Options& opts, mcp::Registry& reg);

}  // namespace agentsvc
