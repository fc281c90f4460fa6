// The plan of an ACME call, as the ACME planners give it to the tools: the
// certificate tools' plan record extends it with what they read for the deed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pki/finding.h"

namespace certstore {
struct Store;
}

namespace acmerenewal {

// Store names this installation's authority keeps for its own services.
inline constexpr std::string_view kReservedPrefix = "quorvane-";

struct Plan {
  bool offered = true;
  std::string would;
  std::vector<pki::Finding> blockers;
  std::vector<pki::Finding> warnings;

  template <class... Args>
  void block(std::string id, fmt::format_string<Args...> f, Args&&... args) {
    blockers.push_back({std::move(id), fmt::format(f, std::forward<Args>(args)...)});
  }
  template <class... Args>
  void warn(std::string id, fmt::format_string<Args...> f, Args&&... args) {
    warnings.push_back({std::move(id), fmt::format(f, std::forward<Args>(args)...)});
  }
};

// Blocks a store name that is malformed or one the installation's authority
// keeps; true when it is neither.
bool checkStoreName(Plan& p, const std::string& name);
// The same, and blocks a name some certificate holds already: the name of a
// certificate still to be made.
void checkNewStoreName(Plan& p, const certstore::Store& store, const std::string& name);

}  // namespace acmerenewal
