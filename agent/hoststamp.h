// The short stamp of the identity that some replies carry beside it.
#pragma once

#include <string>
#include <tuple>

#include "internal/jsonio/describe.h"

namespace domain {

struct HostStamp {
  std::string HostID;
  std::string Hostname;
  std::string AgentID;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("HostID", &HostStamp::HostID), F("Hostname", &HostStamp::Hostname),
                      F("AgentID", &HostStamp::AgentID)};
  }
};

}  // namespace domain
