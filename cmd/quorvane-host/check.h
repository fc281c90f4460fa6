// The -check report: which adapter answers each tool group on this machine.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "cmd/quorvane-host/factories.h"
#include "host/facts/facts.h"
#include "internal/base/error.h"

namespace cmd {

// "available", or "unavailable: " and why.
std::string availability(const base::Error& availableErr);

// "offered", or "not offered (" why ")".
std::string offerState(const base::Error& availableErr);

// Why the adapters this version does not have yet are missing.
base::Error packageOwnershipMissing();
base::Error packageInventoryMissing();
base::Error usageMissing();

// The three read-only adapters' lines; returns the exit code.
int checkAdapters(std::ostream& out, const std::shared_ptr<hostfacts::Source>& facts);

// How -check and the start-up log name the facts adapter.
std::string adapterName(const std::shared_ptr<hostfacts::Source>& facts);

// The three host-control lines; never changes the exit code.
void reportControl(std::ostream& out, const std::function<HostControl()>& factory);

// The usage history line.
void reportUsage(std::ostream& out);

}  // namespace cmd
