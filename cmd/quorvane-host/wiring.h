// Connects the serving runtime to the program's tool groups: the host
// adapters are built once, logged, collected into one record, and the groups
// registered in a fixed order, each given the adapters it declares.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/hoststamp.h"
#include "agent/identity.h"
#include "agentsvc/options.h"
#include "agentsvc/runtime.h"
#include "cmd/quorvane-host/factories.h"
#include "internal/base/error.h"
#include "mcp/registry.h"
#include "tools/certcore/deps.h"
#include "tools/core/deps.h"
#include "tools/core/typed.h"

namespace cmd {

// The host's steps of the serving runtime's start, in their order: build the
// host adapters, settle what a crash left, start the background work (the
// usage sampler, the ACME endpoint), register the tool groups.
std::vector<agentsvc::StartStep> serviceSteps();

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

// The serving runtime's own files that a write cut short by a crash can
// leave something beside; empty where there is none.
struct RuntimeFiles {
  std::string fenceFile;   // the fleet term fence's file
  std::string auditTrail;  // the audit trail (its digest key beside it)
  std::string usageDir;    // the usage history's directory
  std::string crlKeptDir;  // where the client revocation lists in force are kept
};
RuntimeFiles runtimeFiles(const agentsvc::Runtime& rt);

// What happens after a crash: settles every store a write cut short can
// leave something in, before any tool is registered. The one list of those
// stores, their order and what each settle puts right is the settlers
// table in wiring.cpp.
void settleAtStart(const RuntimeFiles& f, const HostDeps& d, const tools::certcore::certDeps& cd);

// The resource digest of the host: the named artifacts.
agent::ResourceReport reportResources(agentsvc::Runtime& rt);

}  // namespace cmd
