// Small X.509 readings shared by the fence, the listener and the revocation
// checker.
#pragma once

#include <string>
#include <string_view>

#include <openssl/x509.h>

namespace ossl {

// The last value of the given attribute (NID_commonName, ...) in a name, as
// UTF-8; empty when the name has none.
std::string NameValue(const X509_NAME* name, int nid);

// Adds every plain CERTIFICATE block of pem (no headers) that parses to the
// store; blocks of other kinds and unreadable certificates are passed over.
// Returns how many were added.
int AddPEMCertificates(X509_STORE* store, std::string_view pem);

}  // namespace ossl
