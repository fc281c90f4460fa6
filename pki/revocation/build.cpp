/*
 * Turns the revocation entries of one signer into a signed DER revocation list, in memory only.
 * The small helpers convert the record's times and serials into OpenSSL's types and word its
 * errors. build fills in the header, then the entries in the order given, then the extensions, and
 * signs last, since the signature covers all of them. The first failure ends the call with its
 * error, so no partial list is given out.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <openssl/x509v3.h>

#include "internal/base/text.h"
#include "internal/ossl/ossl.h"
#include "pki/revocation/lists.h"
#include "pki/sign.h"

namespace revocation {

namespace {

// When OpenSSL left no reason the colon goes too, as in "x509: out of memory".
base::Error osslError(std::string_view what) {
  std::string why = ossl::TakeError();
  return base::Error::New(fmt::format("x509: {}{}", what, why.empty() ? "" : ": " + why));
}

// Only whole seconds are written, so a time read back from a list has lost its fraction.
base::Result<ossl::ASN1TimePtr> asn1Time(base::Time t) {
  ossl::ASN1TimePtr out(ASN1_TIME_set(nullptr, static_cast<time_t>(t.sec)));
  if (!out) return osslError("a time cannot be written");
  return out;
}

// The serial as an INTEGER; the whole text must be hex digits, since
// OpenSSL's own reader stops quietly at the first other character.
ossl::ASN1IntegerPtr serialOf(const std::string& hex) {
  auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  };
  // The empty text needs its own test, since all_of is true for it.
  if (hex.empty() || !std::all_of(hex.begin(), hex.end(), isHex)) return nullptr;
  BIGNUM* raw = nullptr;
  int read = BN_hex2bn(&raw, hex.c_str());
  // Owned before the count is checked, so the number is freed on both returns.
  ossl::BNPtr bn(raw);
  if (read != static_cast<int>(hex.size())) return nullptr;
  return ossl::ASN1IntegerPtr(BN_to_ASN1_INTEGER(bn.get(), nullptr));
}

}  // namespace

base::Result<std::string> build(const pki::Signer& signer, const std::vector<Entry>& entries, int64_t number,
                                base::Time now) {
  ossl::ClearErrorOnReturn guard;
  ossl::X509CRLPtr crl(X509_CRL_new());
  if (!crl) return osslError("out of memory");
  // Version 2 is needed for the extensions added below, and the issuer must be the signer's own
  // subject for a verifier to match the list to it.
  if (X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(signer.Cert.get())) != 1) {
    return osslError("the list's issuer cannot be written");
  }
  // Starting an hour back lets a reader whose clock runs up to an hour slow accept the list.
  auto thisUpdate = asn1Time(now.Add(-std::chrono::hours(1)));
  if (!thisUpdate.ok()) return thisUpdate.error();
  auto nextUpdate = asn1Time(now.Add(std::chrono::hours(24 * 7)));
  if (!nextUpdate.ok()) return nextUpdate.error();
  if (X509_CRL_set1_lastUpdate(crl.get(), thisUpdate->get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), nextUpdate->get()) != 1) {
    return osslError("the list's times cannot be written");
  }

  // Entries go in record order, and the list is never sorted: looking a
  // serial up in it, or sorting it, would reorder what is signed.
  for (const auto& e : entries) {
    ossl::ASN1IntegerPtr serial = serialOf(e.Serial);
    if (!serial)
      return base::Error::New(
          fmt::format("the record holds a serial that is not hex: {}", base::Quote(e.Serial)));
    const int code = reasonCode(e.Reason);
    if (code < 0) {
      return base::Error::New(
          fmt::format("the record holds a reason this does not know: {}", base::Quote(e.Reason)));
    }
    auto when = asn1Time(e.RevokedAt);
    if (!when.ok()) return when.error();
    ossl::X509RevokedPtr rev(X509_REVOKED_new());
    if (!rev) return osslError("out of memory");
    if (X509_REVOKED_set_serialNumber(rev.get(), serial.get()) != 1 ||
        X509_REVOKED_set_revocationDate(rev.get(), when->get()) != 1) {
      return osslError("a revoked certificate cannot be written");
    }
    // A reason of unspecified is left out, as RFC 5280 asks.
    if (code != 0) {
      ossl::ASN1EnumeratedPtr reason(ASN1_ENUMERATED_new());
      if (!reason || ASN1_ENUMERATED_set(reason.get(), code) != 1 ||
          X509_REVOKED_add1_ext_i2d(rev.get(), NID_crl_reason, reason.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return osslError("a reason code cannot be written");
      }
    }
    if (X509_CRL_add0_revoked(crl.get(), rev.get()) != 1) return osslError("out of memory");
    // The list owns the entry once the call above succeeds. Without the release it would be freed
    // twice; released earlier, it would leak when the call fails.
    rev.release();
  }

  ossl::ASN1IntegerPtr crlNumber(ASN1_INTEGER_new());
  if (!crlNumber || ASN1_INTEGER_set_int64(crlNumber.get(), number) != 1 ||
      X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, crlNumber.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return osslError("the list number cannot be written");
  }
  // A signer certificate without a key identifier gets a list without this extension.
  if (const ASN1_OCTET_STRING* keyID = X509_get0_subject_key_id(signer.Cert.get())) {
    ossl::AuthorityKeyIDPtr akid(AUTHORITY_KEYID_new());
    // Copied because akid frees its keyid, while the original belongs to the certificate.
    if (!akid || (akid->keyid = ASN1_OCTET_STRING_dup(keyID)) == nullptr ||
        X509_CRL_add1_ext_i2d(crl.get(), NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) !=
            1) {
      return osslError("the authority key identifier cannot be written");
    }
  }
  if (X509_CRL_sign(crl.get(), signer.Key.get(), pki::digestFor(signer.Key)) <= 0)
    return osslError("the list cannot be signed");
  // Null makes i2d_X509_CRL allocate the buffer, which owned frees once the bytes are copied into
  // the string.
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl.get(), &der);
  if (n <= 0) return osslError("the list cannot be encoded");
  ossl::BytesPtr owned(der);
  return std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
}

}  // namespace revocation
