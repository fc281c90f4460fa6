/*
 * Turns settings of MCPConfig into durations and recognises the words that switch a feature off.
 * The grace and the session lifetime answer a bad value with an error that names the setting,
 * while the keep-alive interval has no error to give and reads a negative one as 0.
 */
#include "config/ranges.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace config {

base::Result<std::chrono::nanoseconds> ClientCRLGrace(const MCPConfig& m) {
  const int64_t seconds = m.clientCRLGraceSec;
  if (seconds < 0 || seconds > kMaxClientCRLGraceSec) {
    return base::Error::New(
        fmt::format("mcp.clientCRLGraceSec: {} is out of range; set it to 0 (the default, one day) or a "
                    "number of seconds up to "
                    "{} (30 days): a longer grace would let a revoked certificate back in for that long",
                    seconds, kMaxClientCRLGraceSec));
  }
  return std::chrono::nanoseconds(std::chrono::seconds(seconds));
}

namespace {

// The cap is applied before the conversion to nanoseconds, which a larger count could overflow.
// Negative input gets here only from KeepAlive, since SessionTTL refuses it first.
std::chrono::nanoseconds positiveSeconds(int64_t seconds) {
  if (seconds <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(std::min(seconds, kMaxSessionSec));
}

}  // namespace

base::Result<std::chrono::nanoseconds> SessionTTL(const MCPConfig& m) {
  const int64_t seconds = m.sessionTtlSec;
  if (seconds < 0) {
    return base::Error::New(fmt::format(
        "mcp.sessionTtlSec: {} is out of range; set it to 0 (the default, 30 minutes) or the number "
        "of seconds an idle session lives; no value keeps sessions forever",
        seconds));
  }
  return positiveSeconds(seconds);
}

std::chrono::nanoseconds KeepAlive(const MCPConfig& m) { return positiveSeconds(m.keepAliveSec); }

bool SaysOff(std::string_view value) {
  // " OFF " becomes "off" before the comparison, which is with the whole word.
  std::string v = base::LowerASCII(base::TrimSpace(value));
  return v == "off" || v == "none" || v == "false" || v == "disabled";
}

}  // namespace config
