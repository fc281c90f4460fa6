// The -check report: which adapter answers each tool group on this machine.
#pragma once

#include <ostream>
#include <string>

#include "cmd/quorvane-host/factories.h"
#include "internal/base/error.h"

namespace cmd {

// "available", or "unavailable: " and why.
std::string availability(const base::Error& availableErr);

// "offered", or "not offered (" why ")".
std::string offerState(const base::Error& availableErr);

// The three read-only adapters' lines; returns the exit code.
int checkAdapters(std::ostream& out);

// The three host-control lines; never changes the exit code.
void reportControl(std::ostream& out, const std::function<HostControl()>& factory);

// The usage history line.
void reportUsage(std::ostream& out);

}  // namespace cmd
