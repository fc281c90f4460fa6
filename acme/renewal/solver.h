// How acme.order and the ACME renewal answer challenges: http-01 through
// the web root nginx serves, dns-01 through the configured DNS provider
// whose zone holds each name.
#pragma once

#include <memory>
#include <string>

#include "acme/client/solvers.h"
#include "acme/dnsprovider/config.h"
#include "acme/dnsprovider/provider.h"
#include "internal/base/error.h"

namespace acmerenewal {

// What the solvers stand on.
struct solverDeps {
  std::string webroot{};
  dnsprovider::Set dns{};
  dnsprovider::NewFunc newDNS{};  // makes a provider (and reads its credential); empty: dnsprovider::New
};

// The solver for a challenge: the web root for "http-01", the DNS
// providers for "dns-01" (dnsProvider names the one to use; "" lets each
// name's zone choose).
base::Result<std::shared_ptr<acmecert::Solver>> solver(const solverDeps& d, const std::string& challenge,
                                                       const std::string& dnsProvider);

// dns-01 through the provider chosen for each name. A provider is made
// afresh, its credential read again, for every Present and CleanUp, so a
// mended credential file counts at once.
class dnsSolver : public acmecert::Solver {
 public:
  dnsSolver(solverDeps d, std::string provider) : d_(std::move(d)), provider_(std::move(provider)) {}
  base::Error CleanUp(const deadline::Context& ctx, const std::string& domain, const std::string& token,
                      const std::string& keyAuth) override;
  base::Error Present(const deadline::Context& ctx, const std::string& domain, const std::string& token,
                      const std::string& keyAuth) override;
  std::string Type() const override { return "dns-01"; }

 private:
  base::Result<acmecert::DNS> inner(const std::string& domain) const;
  solverDeps d_;
  std::string provider_;
};

}  // namespace acmerenewal
