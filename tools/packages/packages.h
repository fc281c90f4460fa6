// The package tools over the system package library: host.packages (every
// installed package against the catalogues on disk) and host.package_owner
// (which package each file belongs to). Both only read; neither fetches.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/packages/inventory.h"
#include "host/packages/owner.h"
#include "internal/base/error.h"
#include "internal/jsonio/describe.h"
#include "tools/core/deps.h"
#include "tools/core/reply.h"
#include "tools/core/typed.h"

namespace tools::packages {

struct PackagesReply {
  Reporter Agent{};
  std::vector<pkginventory::Package> Packages{};      // [] when none
  std::vector<pkginventory::Catalogue> Catalogues{};  // [] when none
  bool Compared = false;
  std::string Problem{};  // why nothing was compared

  static constexpr auto json_fields() {
    using jsonio::F;
    using P = PackagesReply;
    return std::tuple{F("agent", &P::Agent), F("packages", &P::Packages), F("catalogues", &P::Catalogues),
                      F("compared", &P::Compared), F("problem", &P::Problem, jsonio::kSkipEmpty)};
  }
};

struct OwnersReply {
  Reporter Agent{};
  std::vector<pkgowner::Ownership> Owners{};  // in the order asked

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("agent", &OwnersReply::Agent), F("owners", &OwnersReply::Owners)};
  }
};

// The group's table: host.packages, then host.package_owner.
std::vector<Row> Rows(const deps& d);

// The paths of a host.package_owner call, decoded and checked: oversized
// arguments are refused before they are read.
base::Result<std::vector<std::string>> ownerPaths(std::string_view args);

}  // namespace tools::packages
