// The proof of a term claim: the master's certificate chain, checked against
// the fleet masters' authority, and its signature over the claim.
#include <algorithm>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fleet/claim.h"
#include "fleet/fence.h"
#include "fleet/masters.h"
#include "internal/ossl/x509.h"

namespace fleet {

namespace {

// Every refusal in this file goes through here, so a caller can recover it with AsFenced, whatever
// the reason text says.
base::Error unproven(std::string why) {
  return mcp::Fenced(std::make_shared<UnprovenClaimError>(std::move(why)));
}

// A whole DER certificate; trailing bytes make it unreadable.
ossl::X509Ptr parseDER(const std::string& der) {
  ossl::ClearErrorOnReturn clear;
  // d2i_X509 moves p past the bytes it parsed, which is what lets the comparison with end notice
  // leftovers.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != end) cert.reset();
  return cert;
}

// Sets supported to false only for a key type it has no case for, so the caller can tell a wrong
// kind of key from a signature that failed.
bool verifySignature(EVP_PKEY* key, const std::string& msg, const std::string& sig, bool& supported) {
  ossl::ClearErrorOnReturn clear;
  const auto* s = reinterpret_cast<const unsigned char*>(sig.data());
  const auto* m = reinterpret_cast<const unsigned char*>(msg.data());
  supported = true;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      // SHA-256 whatever the curve.
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      // EVP_PKEY_verify takes a finished digest, not the message, so the message is hashed first.
      if (EVP_Digest(m, msg.size(), digest, &n, EVP_sha256(), nullptr) != 1) return false;
      ossl::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
      return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
             EVP_PKEY_verify(ctx.get(), s, sig.size(), digest, n) == 1;
    }
    case EVP_PKEY_ED25519: {
      // Ed25519 hashes internally: the digest argument must be null and the whole message goes in
      // one call.
      ossl::EVPMDCtxPtr ctx(EVP_MD_CTX_new());
      return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
             EVP_DigestVerify(ctx.get(), s, sig.size(), m, msg.size()) == 1;
    }
    default:
      supported = false;
      return false;
  }
}

}  // namespace

// An empty error means the claim is proven. The first check that fails gives the reason, so their
// order decides which message is reported.
base::Error verifyClaim(X509_STORE* masters, const FleetClaim& claim, base::Time now) {
  ossl::ClearErrorOnReturn clear;
  if (claim.Chain.empty())
    return unproven("it carries no certificate and signature (Quorvane-Fleet-Term-Cert)");
  ossl::X509Ptr leaf = parseDER(claim.Chain.front());
  if (!leaf) return unproven("its certificate cannot be read");
  ossl::X509StackPtr intermediates(sk_X509_new_null());
  if (!intermediates) return unproven("a certificate in its chain cannot be read");
  // Entry 0 is the leaf; the rest only help to build a path and are not trust anchors, which come
  // from masters alone.
  for (size_t i = 1; i < claim.Chain.size(); i++) {
    ossl::X509Ptr c = parseDER(claim.Chain[i]);
    if (!c || sk_X509_push(intermediates.get(), c.get()) == 0) {
      return unproven("a certificate in its chain cannot be read");
    }
    // Released only after a successful push; on a failed one c still owns the certificate and
    // frees it.
    c.release();  // the stack owns it now
  }

  if (auto err = VerifyMasterChain(masters, leaf.get(), intermediates.get(), now)) {
    return unproven("its certificate does not chain to the masters' authority: " + err.Text());
  }

  // The subject is read only after the chain has verified, so the name compared below is one the
  // authority signed.
  const X509_NAME* subject = X509_get_subject_name(leaf.get());
  std::string cn = ossl::NameValue(subject, NID_commonName);
  auto ous = ossl::NameValues(subject, NID_organizationalUnitName);
  // One matching unit among several is enough: OU=fleet with OU=master passes, OU=fleet alone does
  // not.
  bool master = std::find(ous.begin(), ous.end(), "master") != ous.end();
  if (cn != claim.Master || !master)
    return unproven("its certificate is not a master certificate for " + claim.Master);

  // Borrowed from leaf, so it must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  bool supported = false;
  bool ok = key != nullptr &&
            verifySignature(key, TermClaimMessage(claim.Master, claim.Term), claim.Signature, supported);
  // Tested before ok, because an unsupported key makes both false and would otherwise be reported
  // as a bad signature. A null key also ends here, since supported is still false.
  if (!supported) return unproven("its certificate's key is neither ECDSA nor Ed25519");
  if (!ok) return unproven("its signature does not verify");
  return {};
}

}  // namespace fleet
