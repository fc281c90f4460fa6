// The fleet masters' transport: the check that a fleet master's tool call
// comes with that master's own client certificate (or through a proxy
// declared to verify it), and the reading of a verified chain as a master's.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/ossl/ossl.h"
#include "mcp/context.h"
#include "mcp/fenced.h"

namespace fleet {

// The refusal: a FencedRefusal whose code is "master_certificate_required".
struct MasterCertError final : mcp::FencedRefusal {
  explicit MasterCertError(std::string why) : Why(std::move(why)) {}
  std::string Sentence() const override;
  boost::json::object Fields() const override;
  std::string Why;
};

// Decides one call: a request without a claim, or a server without the
// masters' authority, passes; otherwise the claim must arrive over this
// agent's own TLS from a certificate naming the claimed master, unless a
// proxy in front (byProxy) vouches for the certificates. A malformed claim
// counts as present here.
base::Error CheckMasterTransport(const mcp::FleetClaim& claim, const mcp::MasterTransport& transport,
                                 bool hasMasters, bool byProxy);

// The fleet master a verified chain (leaf first) belongs to: the leaf,
// verified again against the masters' pool at now for client
// authentication, with the further certificates as intermediates, whose
// organisational units include "master" and whose common name is a host
// name label. Empty when any of that fails.
std::string MasterOfChain(STACK_OF(X509) * chain, X509_STORE* masters, base::Time now);

// The same for a chain a TLS handshake of this agent verified, judged once
// there: one that ends at an authority of masters was verified against
// them, for client authentication, when its connection began, so only the
// clock (every certificate of it valid at now) and the client's names are
// looked at again. One that ends elsewhere was not verified against them,
// and is verified as MasterOfChain does.
std::string MasterOfVerifiedChain(STACK_OF(X509) * chain, X509_STORE* masters, base::Time now);

}  // namespace fleet
