/*
 * Decides whether a tool call claiming to come from a fleet master may pass, and prepares the
 * certificate stores that decision rests on. loadFleetMasters must run before
 * tlsConfigWithMasters, which otherwise finds no masters' pool to add. The handshake store may
 * hold ordinary client authorities beside the masters', so a verified handshake does not prove a
 * master: masterTransportOfRequest verifies the chain again against the masters' pool alone.
 * checkMasterTransport then compares the master in the call's transport with the one claimed.
 */
#include "mcp/master.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/ossl/x509.h"
#include "mcp/fence.h"
#include "mcp/peer.h"
#include "mcp/server.h"
#include "mcp/tlspair.h"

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
    // The proxy's word counts only for a call that did not arrive over TLS here; for one that did,
    // byProxy is not consulted and the certificate must match.
    if (byProxy) return {};
    return Fenced(std::make_shared<MasterCertError>(
        "this agent serves no TLS itself, and no proxy in front of it is declared to verify the masters' "
        "certificates (mcp.fleetMasterCertByProxy)"));
  }
  if (transport.master.empty()) {
    return Fenced(std::make_shared<MasterCertError>(
        "it presented none, or one the masters' authority did not sign as a master's"));
  }
  // A master's certificate speaks only for itself: one for m1 on a call naming m2 is refused.
  if (transport.master != claim.Master) {
    return Fenced(std::make_shared<MasterCertError>("the certificate is " + transport.master + "'s, the call names " +
                                                    claim.Master));
  }
  return {};
}

base::Result<ossl::X509StorePtr> ClientCAPool(const std::string& path) {
  ossl::ClearErrorOnReturn clear;
  auto pem = fsutil::ReadFile(path);
  if (!pem) return base::Errorf("mcp: client CA {}: {}", path, base::W(pem.error()));
  ossl::X509StorePtr pool(X509_STORE_new());
  if (!pool || ossl::AddPEMCertificates(pool.get(), *pem) == 0) {
    return base::Errorf("mcp: client CA {} contains no PEM certificates", path);
  }
  return pool;
}

std::string MasterOfChain(STACK_OF(X509) * chain, X509_STORE* masters, base::Time now) {
  ossl::ClearErrorOnReturn clear;
  if (chain == nullptr || masters == nullptr || sk_X509_num(chain) == 0) return {};
  X509* leaf = sk_X509_value(chain, 0);
  ossl::X509StackPtr intermediates(sk_X509_new_null());
  if (!intermediates) return {};
  // The leaf at index 0 is left out; a chain of one gives an empty stack and must verify directly
  // against the pool.
  for (int i = 1; i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (sk_X509_push(intermediates.get(), c) == 0) return {};
    // The stack needs a reference of its own beside the chain's, taken only after a push that
    // succeeded, so a failed one leaves no count to undo.
    X509_up_ref(c);
  }
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), masters, leaf, intermediates.get()) != 1) return {};
  // A certificate whose extended key usage allows only serverAuth fails verification, even when
  // the masters' authority signed it.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now.sec));
  // Lets an intermediate authority in the pool end the chain, without its self-signed root being
  // there too.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) return {};
  const X509_NAME* subject = X509_get_subject_name(leaf);
  // Whole values are compared, so a unit of "masters" or "Master" does not count.
  auto units = ossl::NameValues(subject, NID_organizationalUnitName);
  bool master = std::find(units.begin(), units.end(), "master") != units.end();
  std::string cn = ossl::NameValue(subject, NID_commonName);
  if (!master || !fleetNameOK(cn)) return {};
  return cn;
}

// --- The server's side -------------------------------------------------------

bool Server::requireClientCert() const { return !base::TrimSpace(ClientCAFile).empty(); }

base::Error Server::loadFleetMasters() {
  ossl::ClearErrorOnReturn clear;
  if (FleetMasterCAFile.empty()) return {};
  auto pem = fsutil::ReadFile(FleetMasterCAFile);
  if (!pem) return base::Errorf("mcp: fleetMasterCAFile: {}", base::W(pem.error()));
  ossl::X509StorePtr pool(X509_STORE_new());
  if (!pool || ossl::AddPEMCertificates(pool.get(), *pem) == 0) {
    return base::Errorf("mcp: fleetMasterCAFile {} contains no PEM certificates", FleetMasterCAFile);
  }
  // Locked only once the file is read and parsed, so a failure leaves the previous pool in place,
  // and the PEM text and the pool change together.
  std::lock_guard lock(mu_);
  masterPEM_ = std::move(*pem);
  masterPool_ = std::move(pool);
  return {};
}

X509_STORE* Server::masterPool() const {
  std::lock_guard lock(mu_);
  return masterPool_.get();
}

base::Result<std::unique_ptr<TLSSettings>> Server::tlsConfig() const {
  std::string file(base::TrimSpace(ClientCAFile));
  // A null pointer is success here, meaning no client certificates are configured; a failure comes
  // back as an error.
  if (file.empty()) return std::unique_ptr<TLSSettings>();
  if (TLSCertFile.empty() || TLSKeyFile.empty()) {
    return base::Error::New(
        "mcp: clientCAFile is set but tlsCert/tlsKey are not.\n"
        "  Client certificates are presented during a TLS handshake, so requiring\n"
        "  them without serving TLS would silently verify nothing.");
  }
  auto pool = ClientCAPool(file);
  if (!pool) return pool.error();
  auto s = std::make_unique<TLSSettings>();
  s->clientCAs = std::move(*pool);
  s->requireClientCert = true;
  return s;
}

base::Result<std::unique_ptr<TLSSettings>> Server::tlsConfigWithMasters() const {
  ossl::ClearErrorOnReturn clear;
  auto settings = tlsConfig();
  if (!settings) return settings.error();
  std::lock_guard lock(mu_);
  if (!masterPool_) return settings;
  std::unique_ptr<TLSSettings> s = std::move(*settings);
  if (!s) {
    // Masters may call with their certificate; everyone else is still
    // served without one.
    s = std::make_unique<TLSSettings>();
    // masterPool_ keeps its reference and the settings get a second, so either may be released
    // first.
    X509_STORE_up_ref(masterPool_.get());
    s->clientCAs.reset(masterPool_.get());
    return s;
  }
  ossl::AddPEMCertificates(s->clientCAs.get(), masterPEM_);
  return s;
}

MasterTransport Server::masterTransportOfRequest(const HttpRequest& r, const SSL* ssl) const {
  ossl::ClearErrorOnReturn clear;
  MasterTransport t;
  // Set before the early returns, so a claim over TLS without a certificate is refused for the
  // missing certificate, not for missing TLS.
  t.tls = r.tls;
  if (ssl == nullptr) return t;
  STACK_OF(X509)* chain = VerifiedChain(ssl);
  if (chain == nullptr) return t;
  X509_STORE* masters = masterPool();
  if (masters == nullptr) return t;
  t.master = MasterOfChain(chain, masters, base::Time::Now());
  return t;
}

base::Error Server::checkMasterTransport(const Context& ctx) const {
  // A server that has read the masters' authority demands the master's own
  // certificate. One whose file is set but was never read (it never
  // listened) demands it as well rather than wave a claim through.
  bool hasMasters = masterPool() != nullptr || !FleetMasterCAFile.empty();
  return CheckMasterTransport(FleetClaimOf(ctx), ctx.transport, hasMasters, FleetMasterCertByProxy);
}

}  // namespace mcp
