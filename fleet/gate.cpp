#include "fleet/gate.h"

#include "fleet/claim.h"
#include "fleet/master.h"
#include "internal/fsutil/files.h"
#include "internal/ossl/x509.h"
#include "mcp/http/peer.h"

namespace fleet {

base::Result<std::string> Gate::ClientAuthority() {
  ossl::ClearErrorOnReturn clear;
  const std::string& file = settings_.mastersFile;
  if (file.empty()) return std::string();
  auto pem = fsutil::ReadFile(file);
  if (!pem) return base::Fail("mcp: fleetMasterCAFile: {}", base::Cause(pem.error()));
  ossl::X509StorePtr pool(X509_STORE_new());
  if (!pool || ossl::AddPEMCertificates(pool.get(), *pem) == 0) {
    return base::Fail("mcp: fleetMasterCAFile {} contains no PEM certificates", file);
  }
  std::lock_guard lock(mu_);
  masters_ = std::move(pool);
  return std::move(*pem);
}

X509_STORE* Gate::masters() const {
  std::lock_guard lock(mu_);
  return masters_.get();
}

void Gate::Read(const mcphttp::Request& r, mcp::Context& ctx) const {
  ctx.claim = FleetClaimFrom([&r](std::string_view name) { return r.Header(name); });
  ctx.transport.TLS = r.tls;
  // Only a claim's check reads the master's transport; verifying the
  // certificate again is spared for the requests that carry none.
  if (!ctx.claim.Present || r.ssl == nullptr) return;
  STACK_OF(X509)* chain = mcphttp::VerifiedChain(r.ssl);
  X509_STORE* pool = masters();
  if (chain == nullptr || pool == nullptr) return;
  ctx.transport.Master = MasterOfChain(chain, pool, base::Time::Now());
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
