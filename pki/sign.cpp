/*
 * Builds X.509 certificates from a template and signs them, with helpers for names, alternative
 * names, random bytes and EC keys. The sign function drives the work in a fixed order: serial,
 * names, validity, public key, extensions, signature. The key has to be in place before its
 * identifier is computed, the subject before the alternative names are marked critical or not, and
 * everything before the signature that covers it. Failures travel back as base::Error values, with
 * the text of OpenSSL's error queue added where there is some. OpenSSL objects sit in owning
 * pointers, released only once another object has taken them over.
 */
#include "pki/sign.h"

#include <cstring>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/ossl/digest.h"
#include "internal/ossl/ossl.h"
#include "internal/ossl/x509.h"

namespace pki {

namespace {

// Takes the queued OpenSSL error, so call it right after the failing step. With nothing queued the
// text stops after what, as in "x509: out of memory".
base::Error osslError(std::string_view what) {
  std::string why = ossl::TakeError();
  return base::Error::New(fmt::format("x509: {}{}", what, why.empty() ? "" : ": " + why));
}

bool isASCII(std::string_view s) {
  // Read as unsigned char: where char is signed, a byte such as 0xC3 would be negative and pass
  // the test.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Position -1 appends and set 0 starts a new relative name, so entries stand in the order of the
// calls.
base::Error addEntry(X509_NAME* name, int nid, const std::string& value) {
  // UTF8String directly: the multibyte path would cap a common name at 64
  // characters, and a long host name needs more.
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return osslError("a name cannot be written");
  }
  return {};
}

// Writes into the certificate's own field, as sign passes the pointers from X509_getm_notBefore
// and X509_getm_notAfter. OpenSSL picks UTCTime for years through 2049 and GeneralizedTime from
// 2050.
base::Error setTime(ASN1_TIME* t, base::Time when) {
  if (ASN1_TIME_set(t, static_cast<time_t>(when.sec)) == nullptr)
    return osslError("a validity time cannot be set");
  return {};
}

// Value is encoded into the certificate and stays the caller's to free. X509V3_ADD_DEFAULT refuses
// an extension that is already there, so each nid can be added once.
base::Error addExt(X509* x, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return osslError(fmt::format("the {} extension cannot be written", OBJ_nid2sn(nid)));
  }
  return {};
}

// The key in OpenSSL's EC_KEY form, which X509_set_pubkey writes through
// the form's own method and then keeps as the certificate's key; a key of a
// provider goes through OpenSSL's encoder and then its decoder there, and a
// key set from its parts is decoded once the certificate is read back.
// Null where this OpenSSL has left the form out.
ossl::EVPPKeyPtr classicEC(EVP_PKEY* pub) {
#ifndef OPENSSL_NO_DEPRECATED_3_0
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // A reference of our own, which k takes over when the assignment succeeds; on failure it is
  // still ours and is freed below, where a null ec does no harm.
  EC_KEY* ec = EVP_PKEY_get1_EC_KEY(pub);
  ossl::EVPPKeyPtr k(EVP_PKEY_new());
  if (ec == nullptr || !k || EVP_PKEY_assign(k.get(), EVP_PKEY_EC, ec) != 1) {
    EC_KEY_free(ec);
    return nullptr;
  }
#pragma GCC diagnostic pop
  return k;
#else
  (void)pub;
  return nullptr;
#endif
}

// Whether the certificate's key is written as the named curve and the point.
bool writtenAs(X509* x, int curve, const unsigned char* point, size_t pointLen) {
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  X509_ALGOR* algor = nullptr;
  // The pointers handed out here belong to x and are not freed.
  if (X509_PUBKEY_get0_param(&alg, &bits, &bitsLen, &algor, X509_get_X509_PUBKEY(x)) != 1 ||
      OBJ_obj2nid(alg) != NID_X9_62_id_ecPublicKey || algor == nullptr) {
    return false;
  }
  int paramType = V_ASN1_UNDEF;
  const void* param = nullptr;
  X509_ALGOR_get0(nullptr, &paramType, &param, algor);
  // An object identifier as parameter means a named curve; a key with explicit curve parameters
  // carries a sequence there and does not match.
  return paramType == V_ASN1_OBJECT && OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(param)) == curve &&
         static_cast<size_t>(bitsLen) == pointLen && std::memcmp(bits, point, pointLen) == 0;
}

// Sets the certificate's public key. An EC key on a named curve with an
// uncompressed point (every key made here, and nearly every request's) is
// written from its curve and point, as the key's own encoding writes it:
// through the EC_KEY form where this OpenSSL has it, so the key is kept
// with the certificate, else from the parts. Any other key goes through
// X509_set_pubkey.
base::Error setPublicKey(X509* x, EVP_PKEY* pub) {
  // A parameter that cannot be read gives an empty view, which equals none of the expected values
  // and so sends the key down the general path.
  auto text = [pub](const char* param, char(&buf)[80]) {
    size_t n = 0;
    return EVP_PKEY_get_utf8_string_param(pub, param, buf, sizeof buf, &n) == 1 ? std::string_view(buf, n)
                                                                                : std::string_view();
  };
  char group[80], encoding[80], form[80];
  // Ample for the usual curves: an uncompressed point is 65 bytes on P-256 and 133 on P-521. A
  // point that does not fit makes the query fail, and the general path takes over.
  unsigned char point[256];
  size_t groupLen = 0, pointLen = 0;
  int curve = NID_undef;
  if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC &&
      EVP_PKEY_get_group_name(pub, group, sizeof group, &groupLen) == 1 &&
      text(OSSL_PKEY_PARAM_EC_ENCODING, encoding) == OSSL_PKEY_EC_ENCODING_GROUP &&
      text(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form) ==
          OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED &&
      EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                      &pointLen) == 1 &&
      pointLen > 0 && point[0] == 0x04) {
    // Stays NID_undef for a group name OpenSSL does not know, which also leads to the general
    // path.
    curve = OBJ_txt2nid(group);
  }
  if (curve != NID_undef) {
    if (auto classic = classicEC(pub)) {
      // Written otherwise (which no key of this shape is), it is set again
      // below, whole.
      if (X509_set_pubkey(x, classic.get()) == 1 && writtenAs(x, curve, point, pointLen)) return {};
    } else {
      // X509_PUBKEY_set0_param takes ownership of the copy only when it succeeds, hence the free
      // after a failure.
      auto* bits = static_cast<unsigned char*>(OPENSSL_memdup(point, pointLen));
      if (bits != nullptr &&
          X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), OBJ_nid2obj(NID_X9_62_id_ecPublicKey),
                                 V_ASN1_OBJECT, OBJ_nid2obj(curve), bits, static_cast<int>(pointLen)) == 1) {
        return {};
      }
      OPENSSL_free(bits);
    }
  }
  // Replaces whatever an attempt above left in the certificate.
  if (X509_set_pubkey(x, pub) != 1) return osslError("the public key cannot be set");
  return {};
}

// The first 20 bytes of SHA-256 over the certificate's DER
// SubjectPublicKeyInfo, read from the certificate being built so the key is
// not encoded a second time.
base::Result<std::string> keyID(X509* x) {
  unsigned char* der = nullptr;
  // With der null on entry OpenSSL allocates the buffer, which own frees on return.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  if (n <= 0) return osslError("the public key cannot be encoded");
  ossl::BytesPtr own(der);
  std::string sum =
      ossl::SHA256Sum(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
  if (sum.empty()) return osslError("the key identifier cannot be computed");
  return sum.substr(0, 20);
}

base::Result<ossl::ASN1IntegerPtr> randomSerial(const Rand& rand) {
  unsigned char buf[16];
  if (auto err = readRandom(rand, buf, sizeof buf)) return err;
  buf[0] &= 0x7F;  // below 2^127
  ossl::BNPtr bn(BN_bin2bn(buf, sizeof buf, nullptr));
  // Shifts the range from 0..2^127-1 to 1..2^127, so sixteen zero bytes give serial 1; a serial
  // must be positive.
  if (!bn || BN_add_word(bn.get(), 1) != 1) return osslError("the serial number cannot be made");
  ossl::ASN1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial) return osslError("the serial number cannot be made");
  return serial;
}

// Appends extensions in a fixed order, which is their order in the certificate. Needs the subject
// already set on x. The subject key identifier is written for every certificate, the others only
// when the template or the parent calls for them.
base::Error addExtensions(X509* x, const CertTemplate& t, const Cert& parent, const std::string& ski) {
  if (t.KeyUsage != 0) {
    ossl::ASN1BitStringPtr ku(ASN1_BIT_STRING_new());
    // X.509 names nine usage bits, 0 to 8, and the template's mask uses the same positions: 0x61
    // sets bits 0, 5 and 6, which are digital signature, certificate signing and list signing.
    for (int bit = 0; bit < 9; ++bit) {
      if ((t.KeyUsage & (1u << bit)) != 0 && (!ku || ASN1_BIT_STRING_set_bit(ku.get(), bit, 1) != 1)) {
        return osslError("the key usage cannot be written");
      }
    }
    if (auto err = addExt(x, NID_key_usage, ku.get(), true)) return err;
  }
  if (!t.ExtKeyUsage.empty()) {
    ossl::ExtKeyUsagePtr eku(sk_ASN1_OBJECT_new_null());
    for (int nid : t.ExtKeyUsage) {
      // OBJ_nid2obj gives OpenSSL's shared object for a built-in NID, and freeing the stack leaves
      // such objects alone.
      if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(nid)) <= 0) {
        return osslError("the extended key usage cannot be written");
      }
    }
    if (auto err = addExt(x, NID_ext_key_usage, eku.get(), false)) return err;
  }
  if (t.BasicConstraintsValid) {
    ossl::BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
    if (!bc) return osslError("out of memory");
    // 0xFF is how DER writes TRUE.
    bc->ca = t.IsCA ? 0xFF : 0;
    // A path length has meaning only for a CA. Zero is written, while a negative value leaves the
    // field out, so the depth is not limited.
    if (t.IsCA && t.MaxPathLen >= 0) {
      // Belongs to bc from here on, so the early return frees it too.
      bc->pathlen = ASN1_INTEGER_new();
      if (bc->pathlen == nullptr || ASN1_INTEGER_set(bc->pathlen, t.MaxPathLen) != 1) {
        return osslError("the path length cannot be written");
      }
    }
    if (auto err = addExt(x, NID_basic_constraints, bc.get(), true)) return err;
  }
  ossl::ASN1OctetStringPtr skid(ASN1_OCTET_STRING_new());
  if (!skid || ASN1_OCTET_STRING_set(skid.get(), reinterpret_cast<const unsigned char*>(ski.data()),
                                     static_cast<int>(ski.size())) != 1) {
    return osslError("the key identifier cannot be written");
  }
  if (auto err = addExt(x, NID_subject_key_identifier, skid.get(), false)) return err;
  if (parent) {
    const ASN1_OCTET_STRING* parentID = X509_get0_subject_key_id(parent.get());
    // A parent without a subject key identifier gives no authority identifier. A self-signed
    // certificate has no parent here and gets none either.
    if (parentID != nullptr) {
      ossl::AuthorityKeyIDPtr akid(AUTHORITY_KEYID_new());
      // Copied because akid frees its keyid, while parentID still belongs to the parent.
      if (!akid || (akid->keyid = ASN1_OCTET_STRING_dup(parentID)) == nullptr)
        return osslError("out of memory");
      if (auto err = addExt(x, NID_authority_key_identifier, akid.get(), false)) return err;
    }
  }
  if (!t.DNSNames.empty() || !t.IPAddresses.empty()) {
    auto san = altNames(t.DNSNames, t.IPAddresses);
    if (!san) return san.error();
    // A certificate without a subject must mark its names critical.
    bool critical = X509_NAME_entry_count(X509_get_subject_name(x)) == 0;
    if (auto err = addExt(x, NID_subject_alt_name, san->get(), critical)) return err;
  }
  if (!t.CRLDistributionPoints.empty()) {
    ossl::DistPointsPtr points(sk_DIST_POINT_new_null());
    if (!points) return osslError("out of memory");
    // Each URL becomes a distribution point of its own, not one of several names within a single
    // point.
    for (const auto& url : t.CRLDistributionPoints) {
      if (!isASCII(url)) {
        return base::Error::New(fmt::format("x509: {} cannot be encoded as an IA5String", base::Quote(url)));
      }
      ossl::DistPointPtr dp(DIST_POINT_new());
      ossl::GeneralNamePtr gn(GENERAL_NAME_new());
      ossl::ASN1StringPtr s(ASN1_IA5STRING_new());
      if (!dp || !gn || !s || ASN1_STRING_set(s.get(), url.data(), static_cast<int>(url.size())) != 1) {
        return osslError("a distribution point cannot be written");
      }
      // From here gn owns the string, dp owns distpoint, and distpoint owns the list of names, so
      // an early return frees whatever has been attached.
      GENERAL_NAME_set0_value(gn.get(), GEN_URI, s.release());
      dp->distpoint = DIST_POINT_NAME_new();
      if (dp->distpoint == nullptr) return osslError("out of memory");
      // Type 0 selects the full name, the arm of the union that is filled next.
      dp->distpoint->type = 0;
      dp->distpoint->name.fullname = sk_GENERAL_NAME_new_null();
      if (dp->distpoint->name.fullname == nullptr ||
          sk_GENERAL_NAME_push(dp->distpoint->name.fullname, gn.get()) <= 0) {
        return osslError("out of memory");
      }
      // Released only after the push: a failed push leaves gn the owner, and a successful one
      // would otherwise end in a double free. The same goes for dp below.
      gn.release();
      if (sk_DIST_POINT_push(points.get(), dp.get()) <= 0) return osslError("out of memory");
      dp.release();
    }
    if (auto err = addExt(x, NID_crl_distribution_points, points.get(), false)) return err;
  }
  return {};
}

}  // namespace

base::Result<ossl::GeneralNamesPtr> altNames(const std::vector<std::string>& dns,
                                             const std::vector<std::string>& ips) {
  ossl::GeneralNamesPtr san(sk_GENERAL_NAME_new_null());
  if (!san) return osslError("out of memory");
  auto push = [&](int type, const std::string& value) -> base::Error {
    ossl::GeneralNamePtr gn(GENERAL_NAME_new());
    ossl::ASN1StringPtr s(ASN1_STRING_type_new(type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING));
    if (!gn || !s || ASN1_STRING_set(s.get(), value.data(), static_cast<int>(value.size())) != 1) {
      return osslError("a name cannot be written");
    }
    GENERAL_NAME_set0_value(gn.get(), type, s.release());
    if (sk_GENERAL_NAME_push(san.get(), gn.get()) <= 0) return osslError("out of memory");
    // The list owns the name now.
    gn.release();
    return {};
  };
  for (const auto& d : dns) {
    // IA5String holds seven-bit characters, so an international host name has to arrive in its
    // xn-- form.
    if (!isASCII(d))
      return base::Error::New(fmt::format("x509: {} cannot be encoded as an IA5String", base::Quote(d)));
    if (auto err = push(GEN_DNS, d)) return err;
  }
  for (const auto& ip : ips) {
    if (auto err = push(GEN_IPADD, ip)) return err;
  }
  return san;
}

base::Result<ossl::X509NamePtr> nameOf(const Subject& s) {
  ossl::X509NamePtr name(X509_NAME_new());
  if (!name) return osslError("out of memory");
  for (const auto& o : s.Organization) {
    if (auto err = addEntry(name.get(), NID_organizationName, o)) return err;
  }
  for (const auto& ou : s.OrganizationalUnit) {
    if (auto err = addEntry(name.get(), NID_organizationalUnitName, ou)) return err;
  }
  // An empty common name is left out instead of written as an empty attribute. A subject with no
  // values at all gives an empty name, which makes addExtensions mark the alternative names
  // critical.
  if (!s.CommonName.empty()) {
    if (auto err = addEntry(name.get(), NID_commonName, s.CommonName)) return err;
  }
  return name;
}

const EVP_MD* digestFor(const Key& signer) {
  // Ed25519 hashes the message itself, and X509_sign expects a null digest for it.
  if (EVP_PKEY_is_a(signer.get(), "ED25519")) return nullptr;
  if (EVP_PKEY_is_a(signer.get(), "EC")) {
    int bits = EVP_PKEY_get_bits(signer.get());
    // Larger sizes are tested first: 521 bits stop here, 384 at the next line, and 256 falls
    // through to SHA-256.
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
  }
  return EVP_sha256();
}

base::Error readRandom(const Rand& rand, unsigned char* buf, size_t n) {
  // An error from the caller's source is passed on as it is, with no fallback to the system's
  // source.
  if (rand) return rand(buf, n);
  ossl::ClearErrorOnReturn guard;
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    return base::Error::New("the random source failed: " + ossl::TakeError());
  }
  return {};
}

base::Result<std::string> randomHex(const Rand& rand, size_t n) {
  std::string buf(n, '\0');
  if (auto err = readRandom(rand, reinterpret_cast<unsigned char*>(buf.data()), n)) return err;
  return base::Hex(buf);
}

// Leaves alternative names and CRL distribution points empty, for the caller to add before
// signing.
CertTemplate intermediateTemplate(const Subject& subject, base::Time notBefore, base::Time notAfter) {
  CertTemplate t;
  t.Subject = subject;
  t.NotBefore = notBefore;
  t.NotAfter = notAfter;
  t.KeyUsage = kDigitalSignature | kCertSign | kCRLSign;
  t.ExtKeyUsage = {NID_server_auth, NID_client_auth};
  t.BasicConstraintsValid = true;
  t.IsCA = true;
  // Written out as a path length of 0, unlike the template's default of -1, which writes none.
  t.MaxPathLen = 0;
  return t;
}

base::Result<Cert> sign(const Rand& rand, const CertTemplate& tmpl, const Cert& parent, const Key& pub,
                        const Key& signer) {
  ossl::ClearErrorOnReturn guard;
  // Parent is not checked, since an empty one is the request for a self-signed certificate.
  if (!pub || !signer) return base::Error::New("x509: a certificate needs a public key and a signer");
  ossl::X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return osslError("out of memory");

  auto serial = randomSerial(rand);
  if (!serial.ok()) return serial.error();
  if (X509_set_serialNumber(x.get(), serial->get()) != 1) return osslError("the serial number cannot be set");

  auto subject = nameOf(tmpl.Subject);
  if (!subject.ok()) return subject.error();
  if (X509_set_subject_name(x.get(), subject->get()) != 1 ||
      X509_set_issuer_name(x.get(), parent ? X509_get_subject_name(parent.get()) : subject->get()) != 1) {
    return osslError("the names cannot be set");
  }
  if (auto err = setTime(X509_getm_notBefore(x.get()), tmpl.NotBefore)) return err;
  if (auto err = setTime(X509_getm_notAfter(x.get()), tmpl.NotAfter)) return err;
  if (auto err = setPublicKey(x.get(), pub.get())) return err;

  // Read from x, so it covers the key exactly as setPublicKey wrote it.
  auto ski = keyID(x.get());
  if (!ski.ok()) return ski.error();
  if (auto err = addExtensions(x.get(), tmpl, parent, *ski)) return err;

  // Comes last, as a later change to the signed fields would invalidate the signature. X509_sign
  // returns the signature's length, hence the test for zero or less.
  if (X509_sign(x.get(), signer.get(), digestFor(signer)) <= 0)
    return osslError("the certificate cannot be signed");
  // Asked now because x is moved from on the next line.
  const bool keyKept = X509_PUBKEY_get0(X509_get_X509_PUBKEY(x.get())) != nullptr;
  Cert c = Cert::Adopt(std::move(x));
  if (c.DER().empty()) return osslError("the certificate cannot be encoded");
  if (keyKept) return c;
  // Read back from its bytes: a key set from its parts is decoded only
  // there, and a certificate that cannot hand its key back would fail
  // whoever describes or checks it.
  return ParseCertDER(c.DER());
}

// The curve name goes straight to OpenSSL, so an unknown one comes back as an error that names it.
// The two nulls select the default library context and no property query.
base::Result<Key> newECKey(const char* curve) {
  ossl::ClearErrorOnReturn guard;
  ossl::EVPPKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!k) return base::Error::New(fmt::format("the {} key cannot be made: {}", curve, ossl::TakeError()));
  return Key::Adopt(std::move(k));
}

// Groups values by attribute, so their interleaving is lost: O=A, OU=x, O=B becomes organisations
// A, B and unit x, and nameOf would write O=A, O=B, OU=x. Attributes other than O, OU and the
// common name are dropped. An empty certificate gives an empty Subject.
Subject SubjectOf(const Cert& c) {
  Subject s;
  if (!c) return s;
  const X509_NAME* name = X509_get_subject_name(c.get());
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    // A value that cannot be turned into UTF-8 is skipped, and the rest of the name is still read.
    if (n < 0) continue;
    ossl::BytesPtr own(utf8);
    std::string v(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    if (nid == NID_organizationName) s.Organization.push_back(std::move(v));
    if (nid == NID_organizationalUnitName) s.OrganizationalUnit.push_back(std::move(v));
  }
  s.CommonName = CommonName(c);
  return s;
}

}  // namespace pki
