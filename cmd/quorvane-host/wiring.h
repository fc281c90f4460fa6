// Connects the serving runtime to the program's tool groups: the host
// adapters are built once, logged, collected into one record, and the groups
// registered in a fixed order, each given the adapters it declares.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/hoststamp.h"
#include "agent/identity.h"
#include "agentsvc/runtime.h"
#include "cmd/quorvane-host/factories.h"
#include "internal/base/error.h"
#include "mcp/registry.h"
#include "tools/certcore/deps.h"
#include "tools/core/deps.h"
#include "tools/core/typed.h"

namespace cmd {

// The RegisterTools hook of the serving runtime: the tools over this
// machine's adapters, with this machine's usage sampler started.
base::Error registerTools(agentsvc::Runtime& rt, mcp::Registry& reg);

// The record every tool group receives, over this machine's facts and
// package adapters and the given host-control ones, reading the identity and
// the stamp through the given hooks.
HostDeps buildDeps(HostControl control, std::function<agent::Identity()> identity,
                   std::function<domain::HostStamp()> stamp);

// Every tool group's table over d and cd, in the order they are
// registered.
std::vector<std::vector<tools::Row>> toolTables(const HostDeps& d, const tools::certcore::certDeps& cd);

// Registers each group's table whole, in order; the first error stops the
// walk and the groups after it are not registered.
base::Error registerGroups(mcp::Registry& reg, const HostDeps& d, const tools::certcore::certDeps& cd);

// Starts the ACME endpoint when the configuration asks for one.
void startEndpoint(const tools::deps& d, const tools::certcore::certDeps& cd);

// Settles what a crash of the last run left half-done, before any tool can
// look at it or change it again: the rc.conf files', the trust store's, the
// certificate authority's and store's, the ACME accounts' and the named
// artifacts'. (The usage recorder settles its own history when it starts,
// the fleet term fence its file when opened.) Failures are logged; the agent
// serves on, and each change settles again before it acts.
void settleAtStart(const HostDeps& d, const tools::certcore::certDeps& cd);

// The resource digest of the host: the named artifacts.
agent::ResourceReport reportResources(agentsvc::Runtime& rt);

}  // namespace cmd
