// The plan of an ACME call, as the ACME planners give it to the tools: the
// certificate tools copy it into their own plan record.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/core/reply.h"

namespace tools::acme {

struct Plan {
  bool offered = true;
  std::string would;
  std::vector<Finding> blockers;
  std::vector<Finding> warnings;

  template <class... Args>
  void block(std::string id, fmt::format_string<Args...> f, Args&&... args) {
    blockers.push_back({std::move(id), fmt::format(f, std::forward<Args>(args)...)});
  }
  template <class... Args>
  void warn(std::string id, fmt::format_string<Args...> f, Args&&... args) {
    warnings.push_back({std::move(id), fmt::format(f, std::forward<Args>(args)...)});
  }
};

}  // namespace tools::acme
