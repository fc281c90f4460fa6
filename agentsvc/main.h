// The serving agent: agentsvc::Main runs from configuration to shutdown.
#pragma once

#include "agentsvc/options.h"
#include "internal/base/error.h"

namespace agentsvc {

// Returns only when the agent is over: no error after an orderly shutdown,
// the error that stopped it otherwise.
base::Error Main(const Options& opts);

}  // namespace agentsvc
