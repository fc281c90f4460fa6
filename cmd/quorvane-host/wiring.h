// Connects the serving runtime to the program's tool groups: the host
// adapters are built once, logged, collected into one deps record, and the
// groups registered in a fixed order.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/identity.h"
#include "agentsvc/runtime.h"
#include "cmd/quorvane-host/deps.h"
#include "internal/base/error.h"
#include "mcp/registry.h"

namespace hostfacts {
class Source;
}

namespace cmd {

// The RegisterTools hook of the serving runtime.
base::Error registerTools(agentsvc::Runtime& rt, mcp::Registry& reg);

// The record every tool group receives, over this machine's default
// adapters, reading the identity and the stamp through the given hooks.
deps buildDeps(std::function<agent::Identity()> identity, std::function<domain::HostStamp()> stamp);

// The host tool groups, in their fixed order; the first error stops the walk.
base::Error registerHostGroups(mcp::Registry& reg, const deps& d);

// The resource digest of the host: the named artifacts.
agent::ResourceReport reportResources(agentsvc::Runtime& rt);

// How -check and the start-up log name an adapter.
std::string adapterName(const std::shared_ptr<hostfacts::Source>& facts);

}  // namespace cmd
