// Client certificates and the fleet masters' transport: the check that a
// fleet master's tool call comes with that master's own client certificate
// (or through a proxy declared to verify it), and the pieces the server
// builds it from. The server's side (reading the authorities, the TLS
// settings they give, a request's transport) is in master.cpp too.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/ossl/ossl.h"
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

// A pool of the client authorities in a PEM file: "mcp: client CA <path>:
// <why>" when it cannot be read, "mcp: client CA <path> contains no PEM
// certificates" when it holds none.
base::Result<ossl::X509StorePtr> ClientCAPool(const std::string& path);

// The fleet master a verified chain (leaf first) belongs to: the leaf,
// verified again against the masters' pool at now for client
// authentication, with the further certificates as intermediates, whose
// organisational units include "master" and whose common name is a host
// name label. Empty when any of that fails.
std::string MasterOfChain(STACK_OF(X509) * chain, X509_STORE* masters, base::Time now);

}  // namespace mcp
