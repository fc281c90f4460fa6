// How a tool group joins the certificate group's table.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "tools/core/spec.h"
#include "tools/core/typed.h"

namespace tools::certcore {

class Certs;

// A tool group whose rows join this group's table (the ACME tools): made
// over the group's object, registered after the group's own rows and before
// its meta tools, listed by cert.capabilities and offered by cert.preflight
// like the group's own.
struct Joined {
  std::function<std::vector<Row>(std::shared_ptr<const Certs>)> rows;
  // The parameters cert.preflight takes for these rows beyond the group's
  // own, in the order its schema lists them.
  std::vector<Param> preflightParams;
};

}  // namespace tools::certcore
