#include "fleet/gate.h"

#include "fleet/claim.h"
#include "fleet/master.h"
#include "fleet/masters.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/ossl/x509.h"
#include "mcp/http/peer.h"

namespace fleet {

namespace {

// An authority of the file that did not sign itself is trusted as it is:
// a chain stops at it, so nothing above it is asked about it, its issuer's
// revocation lists included. A whole chain bundle put in the file (the
// usual habit) does that without a word, so it is said once per reading.
void warnOfIntermediates(X509_STORE* pool) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(pool);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr || ossl::SelfSigned(cert)) continue;
    base::Logf(
        "mcp: WARNING mcp.fleetMasterCAFile holds {} (SHA-256 {}...), an authority that is not self-signed: "
        "it is trusted as an anchor, so a chain that ends at it is admitted and its issuer's revocation of "
        "it is never consulted; keep only the self-signed root in mcp.fleetMasterCAFile and have the masters "
        "present the authorities under it with their certificates, so the root's list in mcp.clientCRLDir "
        "judges them",
        base::Quote(ossl::NameValue(X509_get_subject_name(cert), NID_commonName)),
        ossl::Fingerprint(cert).substr(0, 12));
  }
}

}  // namespace

base::Result<ossl::X509StorePtr> Gate::ClientAuthority() {
  ossl::ClearErrorOnReturn clear;
  const std::string& file = settings_.mastersFile;
  if (file.empty()) return ossl::X509StorePtr();
  ossl::X509StorePtr pool = fence_ ? fence_->Masters() : nullptr;
  if (!pool) {
    auto read = ReadMasters(file);
    if (!read) return read.error();
    pool = std::move(*read);
  }
  warnOfIntermediates(pool.get());
  std::lock_guard lock(mu_);
  masters_ = ossl::Share(pool.get());
  return pool;
}

ossl::X509StorePtr Gate::masters() const {
  std::lock_guard lock(mu_);
  return ossl::Share(masters_.get());
}

void Gate::Read(const mcphttp::Request& r, mcp::Context& ctx) const {
  ctx.claim = FleetClaimFrom([&r](std::string_view name) { return r.Header(name); });
  ctx.transport.TLS = r.tls;
  // Only a claim's check reads the master's transport.
  if (!ctx.claim.Present || r.ssl == nullptr) return;
  STACK_OF(X509)* chain = mcphttp::VerifiedChain(r.ssl);
  if (chain == nullptr) return;
  ossl::X509StorePtr pool = masters();
  if (!pool) return;
  ctx.transport.Master = MasterOfVerifiedChain(chain, pool.get(), base::Time::Now());
}

base::Error Gate::Check(const mcp::Context& ctx) {
  // An authority whose file is set but was not read (the server did not
  // listen) demands the master's own certificate as well rather than wave a
  // claim through.
  bool hasMasters = !settings_.mastersFile.empty();
  if (auto err = CheckMasterTransport(ctx.claim, ctx.transport, hasMasters, settings_.byProxy)) return err;
  if (fence_) return fence_->Check(ctx.claim);
  return {};
}

}  // namespace fleet
