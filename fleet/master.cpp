/*
 * Settles which fleet master a client certificate belongs to, and refuses a call whose claim names
 * another one. MasterOfVerifiedChain takes the short way for a chain that ends in the masters'
 * pool and hands any other to MasterOfChain, which verifies it anew. Both answer failure with an
 * empty name and leave the reason out. CheckMasterTransport in turn reads an empty
 * transport.Master as no usable certificate.
 */
#include "fleet/master.h"

#include <algorithm>

#include "fleet/claim.h"
#include "fleet/masters.h"
#include "internal/ossl/x509.h"

namespace fleet {

std::string MasterCertError::Sentence() const {
  return "refused: a call from a fleet master must come with that master's client certificate: " + Why;
}

// The code is the same for all three refusals of CheckMasterTransport; Why, and so the sentence,
// tells them apart.
boost::json::object MasterCertError::Fields() const {
  return boost::json::object{{"code", "master_certificate_required"}};
}

base::Error CheckMasterTransport(const mcp::FleetClaim& claim, const mcp::MasterTransport& transport,
                                 bool hasMasters, bool byProxy) {
  if (!claim.Present || !hasMasters) return {};
  if (!transport.TLS) {
    // The proxy's word counts only where this agent serves no TLS: over its own TLS the names are
    // compared even when byProxy is set.
    if (byProxy) return {};
    return mcp::Fenced(std::make_shared<MasterCertError>(
        "this agent serves no TLS itself, and no proxy in front of it is declared to verify the masters' "
        "certificates (mcp.fleetMasterCertByProxy)"));
  }
  // Must precede the comparison: were claim.Master empty too, two empty names would compare equal
  // and the call would pass.
  if (transport.Master.empty()) {
    return mcp::Fenced(std::make_shared<MasterCertError>(
        "it presented none, or one the masters' authority did not sign as a master's"));
  }
  if (transport.Master != claim.Master) {
    return mcp::Fenced(std::make_shared<MasterCertError>("the certificate is " + transport.Master +
                                                         "'s, the call names " + claim.Master));
  }
  return {};
}

namespace {

// The master a client certificate names: its organisational units include
// "master" and its common name is a host name label; empty otherwise.
std::string masterNamed(X509* leaf) {
  const X509_NAME* subject = X509_get_subject_name(leaf);
  // A subject may carry several units; one that equals "master" exactly is enough.
  auto units = ossl::NameValues(subject, NID_organizationalUnitName);
  bool master = std::find(units.begin(), units.end(), "master") != units.end();
  std::string cn = ossl::NameValue(subject, NID_commonName);
  if (!master || !fleetNameOK(cn)) return {};
  return cn;
}

// Whether cert is one of the store's own certificates.
bool holds(X509_STORE* store, X509* cert) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Null for an entry that is not a certificate, such as a revocation list.
    X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (held != nullptr && X509_cmp(held, cert) == 0) return true;
  }
  return false;
}

// Whether every certificate of the chain is within its validity at now, as
// a verification at now judges it.
bool validAt(STACK_OF(X509) * chain, base::Time now) {
  time_t t = static_cast<time_t>(now.sec);
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    // X509_cmp_time gives 0 for a time it cannot read, not for equal times, so both tests take 0
    // as a failure. Equal times give -1: a certificate is good at its notBefore and no longer at
    // its notAfter.
    if (X509_cmp_time(X509_get0_notBefore(c), &t) >= 0 || X509_cmp_time(X509_get0_notAfter(c), &t) <= 0)
      return false;
  }
  return true;
}

}  // namespace

std::string MasterOfVerifiedChain(STACK_OF(X509) * chain, X509_STORE* masters, base::Time now) {
  ossl::ClearErrorOnReturn clear;
  if (chain == nullptr || masters == nullptr || sk_X509_num(chain) == 0) return {};
  // Looks up the chain's last certificate alone. If the pool holds just an issuing CA and the
  // chain runs on to that CA's root, the lookup misses and the full verification decides.
  if (!holds(masters, sk_X509_value(chain, sk_X509_num(chain) - 1)))
    return MasterOfChain(chain, masters, now);
  if (!validAt(chain, now)) return {};
  return masterNamed(sk_X509_value(chain, 0));
}

std::string MasterOfChain(STACK_OF(X509) * chain, X509_STORE* masters, base::Time now) {
  ossl::ClearErrorOnReturn clear;
  if (chain == nullptr || masters == nullptr || sk_X509_num(chain) == 0) return {};
  X509* leaf = sk_X509_value(chain, 0);
  ossl::X509StackPtr intermediates(sk_X509_new_null());
  if (!intermediates) return {};
  for (int i = 1; i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (sk_X509_push(intermediates.get(), c) == 0) return {};
    // The chain keeps its own references; this one is for the entry in intermediates, taken after
    // the push so that a failed push leaves none behind.
    X509_up_ref(c);
  }
  if (VerifyMasterChain(masters, leaf, intermediates.get(), now)) return {};
  return masterNamed(leaf);
}

}  // namespace fleet
