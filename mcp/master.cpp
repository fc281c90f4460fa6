#include "mcp/master.h"

namespace mcp {

std::string MasterCertError::Error() const {
  return "refused: a call from a fleet master must come with that master's client certificate: " + Why;
}

boost::json::object MasterCertError::ErrorFields() const {
  return boost::json::object{{"code", "master_certificate_required"}};
}

base::Error CheckMasterTransport(const FleetClaim& claim, const MasterTransport& transport, bool hasMasters,
                                 bool byProxy) {
  if (!claim.Present || !hasMasters) return {};
  if (!transport.tls) {
    if (byProxy) return {};
    return Fenced(std::make_shared<MasterCertError>(
        "this agent serves no TLS itself, and no proxy in front of it is declared to verify the masters' "
        "certificates (mcp.fleetMasterCertByProxy)"));
  }
  if (transport.master.empty()) {
    return Fenced(std::make_shared<MasterCertError>(
        "it presented none, or one the masters' authority did not sign as a master's"));
  }
  if (transport.master != claim.Master) {
    return Fenced(std::make_shared<MasterCertError>("the certificate is " + transport.master + "'s, the call names " +
                                                    claim.Master));
  }
  return {};
}

}  // namespace mcp
