// The settings whose values are bounded or mean something special, read
// through one rule each: an out-of-range value is refused here, beside the
// record that holds it, with the setting's name and what to set instead.
#pragma once

#include <chrono>
#include <string_view>

#include "config/config.h"
#include "internal/base/error.h"

namespace config {

// The longest revocation-list grace (30 days).
inline constexpr int64_t kMaxClientCRLGraceSec = 2592000;

// mcp.clientCRLGraceSec as a duration: 0 (the checker's default, one day)
// to 30 days, else an error.
base::Result<std::chrono::nanoseconds> ClientCRLGrace(const MCPConfig& m);

// The longest session time-to-live and keep-alive interval taken as
// written (100 years): a longer one is held there, since the server's
// clocks cannot count further.
inline constexpr int64_t kMaxSessionSec = 3155760000;

// mcp.sessionTtlSec as a duration: 0 (the server's default, 30 minutes)
// or a number of seconds, held at kMaxSessionSec; a negative one is an
// error: whoever writes one may mean "never", which no value means.
base::Result<std::chrono::nanoseconds> SessionTTL(const MCPConfig& m);
// mcp.keepAliveSec as a duration; 0 (the server's default) unless the
// setting is above 0, and at most kMaxSessionSec.
std::chrono::nanoseconds KeepAlive(const MCPConfig& m);

// Whether a file setting (mcp.auditTrail, mcp.fleetTermFile) switches its
// feature off: "off", "none", "false" or "disabled" in any letter case,
// surrounding white space ignored.
bool SaysOff(std::string_view value);

}  // namespace config
