// Small X.509 readings shared by the fleet checks, the listener and the
// revocation checker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

namespace ossl {

// Every value of the given attribute (NID_commonName, ...) in a name, in the
// name's order, as UTF-8; a value that cannot be read as text is left out.
std::vector<std::string> NameValues(const X509_NAME* name, int nid);

// The last value of the given attribute in a name (where several common
// names are given, the last one names the holder); empty when the name has
// none.
std::string NameValue(const X509_NAME* name, int nid);

// A serial number (or any ASN.1 integer) in decimal; empty when it cannot be
// converted.
std::string Decimal(const ASN1_INTEGER* n);

// The URLs of the certificate's revocation-list distribution points: every
// URI among their full names, in order.
std::vector<std::string> CRLURLs(const X509* cert);

// Adds every plain CERTIFICATE block of pem (no headers) that parses to the
// store; blocks of other kinds and unreadable certificates are passed over.
// Returns how many were added.
int AddPEMCertificates(X509_STORE* store, std::string_view pem);

}  // namespace ossl
