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

// The serving runtime's own files that a write cut short by a crash can
// leave something beside; empty where there is none.
struct RuntimeFiles {
  std::string fenceFile;   // the fleet term fence's file
  std::string auditTrail;  // the audit trail (its digest key beside it)
  std::string usageDir;    // the usage history's directory
};
RuntimeFiles runtimeFiles(const agentsvc::Runtime& rt);

// What happens after a crash: the one list of everything the next start
// settles, each store by its own settle, before any tool is registered and
// before the usage sampler, the audit trail or a tool writes again. Every
// change is written whole elsewhere and swapped in by renames, so what a
// crash can leave is a hidden copy whose maker is gone (fsutil/hidden.h) or
// a change caught between its renames:
//   - the fleet term fence's temporaries;
//   - the audit trail's digest key's temporaries;
//   - the usage history's temporaries;
//   - the rc.conf files' temporaries;
//   - the trust store: an interrupted change finished or put back by its
//     journal, then its temporaries and set-aside files;
//   - the certificate authority (a rollover's set-aside authority put back,
//     its working copies removed) and the certificate store (an entry set
//     aside by a replacement put back, working copies, the reload journal's
//     copies and temporaries removed);
//   - the ACME accounts' working directories, the http-01 answers'
//     temporaries and the acme-live index's links;
//   - the named artifacts' temporaries.
// Failures are logged; the agent serves on, and each change settles again
// before it acts.
void settleAtStart(const RuntimeFiles& f, const HostDeps& d, const tools::certcore::certDeps& cd);

// The resource digest of the host: the named artifacts.
agent::ResourceReport reportResources(agentsvc::Runtime& rt);

}  // namespace cmd
