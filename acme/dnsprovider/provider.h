// A DNS provider publishes and withdraws the TXT records that answer dns-01
// challenges, in a zone the agent has been allowed to change.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/deadline/deadline.h"

namespace dnsprovider {

class Provider {
 public:
  virtual ~Provider() = default;

  // Removes that one TXT value at the record name, leaving any other.
  virtual base::Error CleanUp(const deadline::Context& ctx, const std::string& name,
                              const std::string& value) = 0;

  // Adds that TXT value at the record name.
  virtual base::Error Present(const deadline::Context& ctx, const std::string& name,
                              const std::string& value) = 0;
};

}  // namespace dnsprovider
