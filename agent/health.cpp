/*
 * Builds a healthy report stamped with the current time; the empty HostID and Details are skipped
 * in its JSON.
 */
#include "agent/health.h"

#include "internal/base/timefmt.h"

namespace health {

Report OK(std::string_view service, std::string_view version) {
  Report r;
  r.Status = kOK;
  r.Service = std::string(service);
  r.Version = std::string(version);
  r.CheckedAt = base::FormatRFC3339Nano(base::Time::Now());
  return r;
}

}  // namespace health
