// The serving agent: agentsvc::Main runs from configuration to shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agentsvc/options.h"
#include "internal/base/error.h"

namespace agentsvc {

// Returns only when the agent is over: no error after an orderly shutdown,
// the error that stopped it otherwise.
base::Error Main(const Options& opts);

// The instructions text the server gives in its server information.
std::string serviceInstructions(std::string_view service);

// mcp.clientCRLGraceSec as a duration: 0 to 30 days, else an error.
base::Result<std::chrono::nanoseconds> clientCRLGrace(int64_t seconds);

// /var/log/quorvane/<service>/audit.jsonl, under the host root.
base::Result<std::string> defaultAuditTrail(std::string_view service);

}  // namespace agentsvc
