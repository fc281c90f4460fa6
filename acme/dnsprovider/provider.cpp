/*
 * Makes a provider from its configuration: Check comes first, so no credential file is opened for
 * faulty settings and any type other than cloudflare is rfc2136.
 */
#include "acme/dnsprovider/provider.h"

#include "acme/dnsprovider/cloudflare.h"
#include "acme/dnsprovider/credential.h"
#include "acme/dnsprovider/rfc2136.h"

namespace dnsprovider {

base::Result<std::shared_ptr<Provider>> New(const Config& c) {
  if (auto err = c.Check()) return err;
  auto secret = ReadCredential(c.CredentialFile);
  if (!secret) return secret.error();
  if (c.Type == "cloudflare") return newCloudflare(c, std::move(*secret));
  return newRFC2136(secret->view(), c);
}

}  // namespace dnsprovider
