#include "pki/anchors/anchors.h"

#include <openssl/x509.h>

#include "pki/cert.h"

namespace anchors {

std::vector<Anchor> Describe(const std::vector<truststore::Anchor>& in, base::Time now) {
  std::vector<Anchor> out;
  out.reserve(in.size());
  for (const auto& a : in) {
    // The trust store's parsed certificate is shared, not parsed again.
    X509_up_ref(a.Cert.get());
    const pki::Cert cert = pki::Cert::Adopt(ossl::X509Ptr(a.Cert.get()));
    out.push_back({pki::Describe(cert, now), a.File, a.Source, a.Name});
  }
  return out;
}

base::Result<Listing> List(const truststore::Store& store, base::Time now) {
  auto listed = store.List();
  if (!listed.ok()) return listed.error();
  return Listing{Describe(listed->Trusted, now), Describe(listed->Untrusted, now)};
}

}  // namespace anchors
