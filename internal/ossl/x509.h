// Small X.509 readings shared by the fleet checks, the listener and the
// revocation checker, and the one way a name is matched to another.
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

// A name's key as names compare (RFC 5280 section 7.1, as X509_NAME_cmp
// compares): the text of each attribute in UTF-8, its letter case (ASCII)
// folded, spaces at either end dropped and each run of spaces inside made
// one, whatever string type it was written in. Two names are the same name
// exactly when their keys are equal, so whatever is filed or found by a
// name (a revocation list by its issuer) goes by this, never by the bytes
// the name happened to be written in. Empty when the name cannot be read.
std::string NameKey(const X509_NAME* name);

// Whether the certificate is its own issuer: its issuer's name is its
// subject's (as names compare) and its own key verifies its signature. Old
// roots signed with SHA-1 or MD5 are still roots: the question is whether
// the certificate signed itself, not whether the signature is modern.
bool SelfSigned(X509* cert);

// SHA-256 of the certificate's DER in lower-case hex; empty when it cannot
// be taken.
std::string Fingerprint(X509* cert);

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
