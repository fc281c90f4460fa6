/*
 * Chooses the solver for a challenge name and answers dns-01 by delegation. dnsSolver's Present
 * and CleanUp both go through inner, which finds the configuration for the name, builds a provider
 * from it and wraps both in an acmecert::DNS that lasts for that one call. The two calls share no
 * publisher, just the dependencies and provider name given at construction.
 */
#include "acme/renewal/solver.h"

namespace acmerenewal {

base::Result<std::shared_ptr<acmecert::Solver>> solver(const solverDeps& d, const std::string& challenge,
                                                       const std::string& dnsProvider) {
  if (challenge == "http-01")
    return std::shared_ptr<acmecert::Solver>(std::make_shared<acmecert::Webroot>(d.webroot));
  if (challenge == "dns-01")
    return std::shared_ptr<acmecert::Solver>(std::make_shared<dnsSolver>(d, dnsProvider));
  // Any other name, such as "tls-alpn-01", becomes an error here, so a caller gets no null solver.
  return base::Fail("challenge {} is not answered here", challenge);
}

base::Result<acmecert::DNS> dnsSolver::inner(const std::string& domain) const {
  auto c = d_.dns.For(domain, provider_);
  if (!c) return c.error();
  auto p = d_.newDNS ? d_.newDNS(*c) : dnsprovider::New(*c);
  if (!p) return p.error();
  return acmecert::DNS{.Provider = *p, .Wait = c->Propagation()};
}

base::Error dnsSolver::Present(const deadline::Context& ctx, const std::string& domain,
                               const std::string& token, const std::string& keyAuth) {
  auto pub = inner(domain);
  if (!pub) return pub.error();
  return pub->Present(ctx, domain, token, keyAuth);
}

base::Error dnsSolver::CleanUp(const deadline::Context& ctx, const std::string& domain,
                               const std::string& token, const std::string& keyAuth) {
  auto pub = inner(domain);
  if (!pub) return pub.error();
  return pub->CleanUp(ctx, domain, token, keyAuth);
}

}  // namespace acmerenewal
