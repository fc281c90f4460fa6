// The agent's health snapshot, the reply of agent.health.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/jsonio/describe.h"

namespace health {

using Status = std::string;

inline const Status kOK = "ok";

struct Report {
  health::Status Status;
  std::string Service;
  std::string HostID;
  std::string Version;
  std::string CheckedAt;  // RFC 3339 in UTC, trailing zeros of the fraction dropped
  std::map<std::string, std::string> Details;

  static constexpr auto json_fields() {
    using R = Report;
    using jsonio::F;
    using jsonio::kSkipEmpty;
    return std::tuple{F("status", &R::Status),
                      F("service", &R::Service),
                      F("hostId", &R::HostID, kSkipEmpty),
                      F("version", &R::Version, kSkipEmpty),
                      F("checkedAt", &R::CheckedAt),
                      F("details", &R::Details, kSkipEmpty)};
  }
};

// A healthy report for the service, checked now, without host id or details.
Report OK(std::string_view service, std::string_view version);

}  // namespace health
