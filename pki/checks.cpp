/*
 * Judges certificates and keys by their signature algorithm, key type and size, and tests whether
 * one certificate signed itself or another. The algorithm name, the weak-signature sentence and
 * the verification all start from the row sigAlg picks, so a new algorithm has to be added there
 * first. SelfSigned and SignedBy compare names before they check a signature with verifies. The
 * only state kept between calls is the memory in verifiesItself, which a mutex guards.
 */
#include "pki/checks.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/x509.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "internal/ossl/digest.h"

namespace pki {

namespace {

// A signature algorithm as the authority knows it: its short name, and
// whether it is one of those no longer accepted.
struct SigAlg {
  // Null when sigAlg has no row for the algorithm. The flags are then all false, so WeakSignature
  // has to test this before it reads weak.
  const char* name;
  // Set alone for SHA-1 with RSA or ECDSA: such a signature is still verified, though
  // WeakSignature refuses it.
  bool weak;
  // MD5 and DSA signatures never verify here, whatever OpenSSL would say:
  // MD5 because it is broken, DSA because nothing here signs with it.
  bool md5;
  bool dsa;
};

// The hash of an RSA-PSS signature when its parameters are the usual ones
// (MGF1 over the same hash, salt as long as the hash); 0 otherwise.
int pssHash(const X509_ALGOR* alg) {
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE || pval == nullptr) return 0;
  const auto* seq = static_cast<const ASN1_STRING*>(pval);
  // d2i advances the pointer it is given, so it works on this local copy.
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  ossl::RSAPSSParamsPtr params(d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(seq)));
  // An absent hash or mask field stands for the SHA-1 defaults of RSA-PSS, which have no row in
  // sigAlg.
  if (!params || params->hashAlgorithm == nullptr || params->maskGenAlgorithm == nullptr) return 0;
  int hash = OBJ_obj2nid(params->hashAlgorithm->algorithm);
  if (OBJ_obj2nid(params->maskGenAlgorithm->algorithm) != NID_mgf1) return 0;
  const ASN1_OBJECT* mgfOid = nullptr;
  int mgfType = 0;
  const void* mgfVal = nullptr;
  X509_ALGOR_get0(&mgfOid, &mgfType, &mgfVal, params->maskGenAlgorithm);
  if (mgfType != V_ASN1_SEQUENCE || mgfVal == nullptr) return 0;
  const auto* mseq = static_cast<const ASN1_STRING*>(mgfVal);
  const unsigned char* mp = ASN1_STRING_get0_data(mseq);
  ossl::X509AlgorPtr mgfHash(d2i_X509_ALGOR(nullptr, &mp, ASN1_STRING_length(mseq)));
  if (!mgfHash || OBJ_obj2nid(mgfHash->algorithm) != hash) return 0;
  // An absent salt length means 20 bytes, the standard's default, which is not the digest length
  // of any hash named below.
  long salt = 20;
  if (params->saltLength != nullptr) salt = ASN1_INTEGER_get(params->saltLength);
  // SHA-256 with a 32-byte salt passes; SHA-256 with a 20-byte salt gives 0, and sigAlg then
  // reports the algorithm as unknown.
  long want = hash == NID_sha256 ? 32 : hash == NID_sha384 ? 48 : hash == NID_sha512 ? 64 : -1;
  if (salt != want) return 0;
  if (params->trailerField != nullptr && ASN1_INTEGER_get(params->trailerField) != 1) return 0;
  return hash;
}

// Reads only the algorithm identifier, so a name says nothing about whether the signature
// verifies. For RSA-PSS the identifier does not tell the hash, which pssHash takes from the
// parameters. An algorithm without a row is neither named nor verified, and WeakSignature refuses
// it.
SigAlg sigAlg(const Cert& c) {
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, c.get());
  if (alg == nullptr) return {nullptr, false, false, false};
  switch (OBJ_obj2nid(alg->algorithm)) {
    case NID_md5WithRSAEncryption:
      return {"MD5-RSA", true, true, false};
    case NID_sha1WithRSAEncryption:
      return {"SHA1-RSA", true, false, false};
    case NID_dsaWithSHA1:
      return {"DSA-SHA1", true, false, true};
    case NID_dsa_with_SHA256:
      return {"DSA-SHA256", true, false, true};
    case NID_ecdsa_with_SHA1:
      return {"ECDSA-SHA1", true, false, false};
    case NID_sha256WithRSAEncryption:
      return {"SHA256-RSA", false, false, false};
    case NID_sha384WithRSAEncryption:
      return {"SHA384-RSA", false, false, false};
    case NID_sha512WithRSAEncryption:
      return {"SHA512-RSA", false, false, false};
    case NID_ecdsa_with_SHA256:
      return {"ECDSA-SHA256", false, false, false};
    case NID_ecdsa_with_SHA384:
      return {"ECDSA-SHA384", false, false, false};
    case NID_ecdsa_with_SHA512:
      return {"ECDSA-SHA512", false, false, false};
    case NID_ED25519:
      return {"Ed25519", false, false, false};
    case NID_rsassaPss:
      switch (pssHash(alg)) {
        case NID_sha256:
          return {"SHA256-RSAPSS", false, false, false};
        case NID_sha384:
          return {"SHA384-RSAPSS", false, false, false};
        case NID_sha512:
          return {"SHA512-RSAPSS", false, false, false};
        default:
          break;
      }
      break;
    default:
      break;
  }
  return {nullptr, false, false, false};
}

// Compares the DER encodings byte for byte: the same text held in two different string types
// counts as two names. A name that cannot be encoded equals nothing.
bool sameName(const X509_NAME* a, const X509_NAME* b) {
  const unsigned char* da = nullptr;
  const unsigned char* db = nullptr;
  size_t la = 0, lb = 0;
  if (X509_NAME_get0_der(a, &da, &la) != 1 || X509_NAME_get0_der(b, &db, &lb) != 1) return false;
  return la == lb && std::equal(da, da + la, db);
}

// Whether pub verifies c's signature, for the algorithms this knows.
bool verifies(const Cert& c, EVP_PKEY* pub) {
  ossl::ClearErrorOnReturn guard;
  SigAlg alg = sigAlg(c);
  // SHA-1 passes this line, being only weak. A null pub is what X509_get0_pubkey gives for a key
  // it cannot decode.
  if (alg.name == nullptr || alg.md5 || alg.dsa || pub == nullptr) return false;
  return X509_verify(c.get(), pub) == 1;
}

std::string curveName(const EVP_PKEY* pub) {
  char group[80] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(pub, group, sizeof group, &len) != 1) return "unnamed curve";
  // The group name may be a short or a long object name, so both are tried. A curve with a NIST
  // name gets that one, prime256v1 becoming P-256; secp256k1 has none and keeps its own. WeakKey
  // compares against these NIST names.
  int nid = OBJ_sn2nid(group);
  if (nid == NID_undef) nid = OBJ_ln2nid(group);
  const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
  return nist != nullptr ? nist : group;
}

}  // namespace

std::string Fingerprint(const Cert& c) { return ossl::SHA256Hex(c.DER(), base::HexCase::kUpper, ':'); }

std::string KeySHA256(const EVP_PKEY* k) {
  ossl::ClearErrorOnReturn guard;
  if (k == nullptr) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(k, &der);
  if (n <= 0) return {};
  // i2d_PUBKEY allocated the buffer, as der was null; this owns it from here on.
  ossl::BytesPtr own(der);
  return ossl::SHA256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
}

bool KeyMatches(const Cert& c, const Key& key) {
  ossl::ClearErrorOnReturn guard;
  if (!c || !key) return false;
  const EVP_PKEY* pub = X509_get0_pubkey(c.get());
  // EVP_PKEY_eq answers with a negative number when the key types differ or cannot be compared, so
  // only 1 counts as a match.
  return pub != nullptr && EVP_PKEY_eq(key.get(), pub) == 1;
}

std::string KeyDescription(const EVP_PKEY* pub) {
  ossl::ClearErrorOnReturn guard;
  if (pub == nullptr) return "nil";
  if (EVP_PKEY_is_a(pub, "RSA")) return fmt::format("RSA {}", EVP_PKEY_get_bits(pub));
  if (EVP_PKEY_is_a(pub, "EC")) return "ECDSA " + curveName(pub);
  if (EVP_PKEY_is_a(pub, "ED25519")) return "Ed25519";
  return KeyTypeName(pub);
}

std::string WeakKey(const EVP_PKEY* pub) {
  ossl::ClearErrorOnReturn guard;
  if (pub != nullptr && EVP_PKEY_is_a(pub, "ED25519")) return {};
  if (pub != nullptr && EVP_PKEY_is_a(pub, "EC")) {
    std::string curve = curveName(pub);
    if (curve == "P-256" || curve == "P-384" || curve == "P-521") return {};
    return "an ECDSA key on curve " + curve + " is not accepted; use P-256, P-384 or P-521";
  }
  if (pub != nullptr && EVP_PKEY_is_a(pub, "RSA")) {
    int bits = EVP_PKEY_get_bits(pub);
    if (bits >= 2048) return {};
    return fmt::format("an RSA key of {} bits is too short; 2048 bits is the least accepted", bits);
  }
  // Reached by types without a branch above, such as X25519, and by a null key, which
  // KeyDescription words as "nil".
  return fmt::format("a {} key is not accepted; use RSA of 2048 bits or more, ECDSA or Ed25519",
                     KeyDescription(pub));
}

std::string SignatureName(const Cert& c) {
  if (!c) return {};
  const char* name = sigAlg(c).name;
  return name != nullptr ? name : "";
}

std::string WeakSignature(const Cert& c) {
  // A SHA1-RSA root is accepted here, while an intermediate signed with SHA1-RSA is refused. A DSA
  // root gets no such pass: verifies turns DSA down, so SelfSigned is false for it.
  if (SelfSigned(c)) return {};
  SigAlg alg = sigAlg(c);
  if (alg.name == nullptr) return "signed with an algorithm this does not know";
  if (alg.weak) return fmt::format("signed with {}, which is no longer accepted", alg.name);
  return {};
}

namespace {

// Whether a certificate verifies with its own key, remembered by the
// SHA-256 of its encoding: the answer is the bytes' alone, and the views
// describe the same authorities and anchors at every call. Bounded: the
// memory starts over when full.
bool verifiesItself(const Cert& c) {
  constexpr size_t kRemembered = 4096;
  static std::mutex mu;
  static std::unordered_map<std::string, bool> known;
  const std::string der = c.DER();
  const std::string digest = ossl::SHA256Sum(der);
  if (!der.empty() && !digest.empty()) {
    std::lock_guard lock(mu);
    if (auto it = known.find(digest); it != known.end()) return it->second;
  }
  // Verified without the lock, so a slow check does not hold up other threads. Two threads may
  // both verify the same new certificate; they reach the same answer, and emplace keeps the first.
  const bool ok = verifies(c, X509_get0_pubkey(c.get()));
  if (!der.empty() && !digest.empty()) {
    std::lock_guard lock(mu);
    if (known.size() >= kRemembered) known.clear();
    known.emplace(digest, ok);
  }
  return ok;
}

}  // namespace

// For an MD5 root this is true while SignedBy of the root by itself is false, since only this
// function makes the MD5 exception.
bool SelfSigned(const Cert& c) {
  if (!c) return false;
  if (!sameName(X509_get_issuer_name(c.get()), X509_get_subject_name(c.get()))) return false;
  // An MD5 signature is refused for being insecure, not for being wrong, so
  // the certificate still names and signs itself as far as this can tell.
  if (sigAlg(c).md5) return true;
  return verifiesItself(c);
}

// Looks at names and signature alone: parent's validity dates, CA flag and key usage are not
// consulted. The answer is not remembered, so each call that gets past the names verifies again.
bool SignedBy(const Cert& child, const Cert& parent) {
  if (!child || !parent) return false;
  if (!sameName(X509_get_issuer_name(child.get()), X509_get_subject_name(parent.get()))) return false;
  return verifies(child, X509_get0_pubkey(parent.get()));
}

}  // namespace pki
