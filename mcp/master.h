// The check that a fleet master's tool call comes with that master's own
// client certificate (or through a proxy declared to verify it).
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "internal/base/error.h"
#include "mcp/context.h"
#include "mcp/fenced.h"

namespace mcp {

// The refusal: a FencedError whose code is "master_certificate_required".
struct MasterCertError final : FencedError {
  explicit MasterCertError(std::string why) : Why(std::move(why)) {}
  std::string Error() const override;
  boost::json::object ErrorFields() const override;
  std::string Why;
};

// Decides one call: a request without a claim, or a server without the
// masters' authority, passes; otherwise the claim must arrive over this
// agent's own TLS from a certificate naming the claimed master, unless a
// proxy in front (byProxy) vouches for the certificates. A malformed claim
// counts as present here.
base::Error CheckMasterTransport(const FleetClaim& claim, const MasterTransport& transport, bool hasMasters,
                                 bool byProxy);

}  // namespace mcp
