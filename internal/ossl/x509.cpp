/*
 * Reads names and certificates through OpenSSL: builds a key under which names differing only in
 * ASCII case, spacing or text type come out alike, tests for self-signature, extracts
 * fingerprints, CRL addresses and attribute values, and loads PEM certificates into a store. Each
 * public function holds a ClearErrorOnReturn guard, so OpenSSL's reason for a failure is discarded
 * and the caller sees only an empty result, false or a lower count. Results are copies that do not
 * depend on the certificate's lifetime.
 */
#include "internal/ossl/x509.h"

#include <cstring>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/ossl/ossl.h"

namespace ossl {

namespace {

// The entry's value as UTF-8; false when it cannot be converted.
bool entryText(const X509_NAME_ENTRY* entry, std::string& out) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (n < 0) return false;
  // OpenSSL allocated the buffer, so it is owned before the copy; the copy goes by length, which
  // keeps any zero byte inside the value.
  BytesPtr own(utf8);
  out.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  return true;
}

// The string types whose text names compare by, as OpenSSL's name
// comparison takes them; a value of any other type compares by its bytes.
constexpr unsigned long kTextTypes = B_ASN1_UTF8STRING | B_ASN1_BMPSTRING | B_ASN1_UNIVERSALSTRING |
                                     B_ASN1_PRINTABLESTRING | B_ASN1_T61STRING | B_ASN1_IA5STRING |
                                     B_ASN1_VISIBLESTRING;

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// UTF-8 text as names compare it: spaces at either end dropped, each run
// inside made one blank, ASCII letters in lower case; other bytes as they
// are.
std::string folded(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && asciiSpace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && asciiSpace(static_cast<unsigned char>(text[e - 1]))) --e;
  // "  Example   CA " comes out as "example ca". Folding never lengthens the text, so the reserved
  // size is enough.
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // These bytes belong to multi-byte UTF-8 characters, so changing one alone would corrupt the
    // character.
    if (c >= 0x80) {
      out += static_cast<char>(c);
    } else if (asciiSpace(c)) {
      out += ' ';
      while (i + 1 < e && asciiSpace(static_cast<unsigned char>(text[i + 1]))) ++i;
    } else {
      out += base::LowerASCII(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string NameKey(const X509_NAME* name) {
  ClearErrorOnReturn clear;
  if (name == nullptr) return {};
  // The name written again with every text value in its compared form, as
  // a UTF8String, in its own relative names: the encoder orders the values
  // of one relative name, so their order as written does not count either.
  X509NamePtr canon(X509_NAME_new());
  if (!canon) return {};
  // Set numbers start at 0, so -1 makes the first entry open a relative name. Entries with sets 0,
  // 1, 1, 2 get where values 0, 0, -1, 0.
  int lastSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    // -1 adds to the relative name the last entry opened, 0 opens one.
    const int where = set == lastSet ? -1 : 0;
    lastSet = set;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    if ((ASN1_tag2bit(ASN1_STRING_type(value)) & kTextTypes) == 0) {
      // Not a text type, so the entry is copied with its type and bytes unchanged.
      if (X509_NAME_add_entry(canon.get(), entry, -1, where) != 1) return {};
      continue;
    }
    std::string text;
    if (!entryText(entry, text)) return {};
    text = folded(text);
    if (X509_NAME_add_entry_by_OBJ(canon.get(), X509_NAME_ENTRY_get_object(entry), V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()), -1, where) != 1) {
      return {};
    }
  }
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(canon.get(), &der);
  BytesPtr own(der);
  // Even a name without entries encodes to a two-byte empty SEQUENCE, so an empty key means a null
  // name or a failure, not an empty name.
  if (n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
}

bool SelfSigned(X509* cert) {
  ClearErrorOnReturn clear;
  // Comparing names is cheap and rules out most issued certificates before the signature check.
  // Equal names alone prove nothing, since a different key may have signed.
  if (cert == nullptr || X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)) != 0) {
    return false;
  }
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // The key is borrowed from the certificate and must not be freed here. X509_verify can return a
  // negative error, hence the test for exactly 1.
  return key != nullptr && X509_verify(cert, key) == 1;
}

std::string Fingerprint(X509* cert) {
  ClearErrorOnReturn clear;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest covers the whole DER encoding, signature included; its 32 bytes become 64 hex
  // characters.
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::vector<std::string> CRLURLs(const X509* cert) {
  ClearErrorOnReturn clear;
  std::vector<std::string> out;
  if (cert == nullptr) return out;
  DistPointsPtr points(
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  // Null when the extension is absent, undecodable or present more than once; all of these give an
  // empty list.
  if (!points) return out;
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points.get(), i);
    // Type 0 is a full name. The other form is a name relative to the issuer, for which the
    // union's fullname member is not valid.
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      // Copied by length, because points frees the strings on return.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                       static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  return out;
}

std::vector<std::string> NameValues(const X509_NAME* name, int nid) {
  ClearErrorOnReturn clear;
  std::vector<std::string> out;
  if (name == nullptr) return out;
  // The search begins after the index given, so -1 includes entry 0 and passing i back moves on. A
  // negative result ends the loop.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    std::string value;
    // A value that cannot be converted is left out, so the list may be shorter than the number of
    // matching entries.
    if (entryText(X509_NAME_get_entry(name, i), value)) out.push_back(std::move(value));
  }
  return out;
}

std::string NameValue(const X509_NAME* name, int nid) {
  ClearErrorOnReturn clear;
  if (name == nullptr) return {};
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    // The last match wins: common names "a" then "b" give "b". If that one cannot be converted the
    // result is empty, with no return to an earlier one.
    last = i;
  }
  std::string value;
  if (last < 0 || !entryText(X509_NAME_get_entry(name, last), value)) return {};
  return value;
}

std::string Decimal(const ASN1_INTEGER* n) {
  ClearErrorOnReturn clear;
  // Going through a big number handles integers wider than any native type, such as 20-byte serial
  // numbers.
  BNPtr bn(ASN1_INTEGER_to_BN(n, nullptr));
  if (!bn) return {};
  CharsPtr text(BN_bn2dec(bn.get()));
  return text ? std::string(text.get()) : std::string();
}

int AddPEMCertificates(X509_STORE* store, std::string_view pem) {
  ClearErrorOnReturn clear;
  BIOPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Reading stops at the end of input, which OpenSSL reports as an error that the guard clears,
    // and also at a malformed block, so blocks after it are not read.
    if (!in || PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    // Ownership is taken before the test below, so skipped blocks are freed too.
    CharsPtr ownName(name), ownHeader(header);
    BytesPtr ownData(data);
    if (std::strcmp(name, "CERTIFICATE") != 0 || (header != nullptr && *header != '\0')) continue;
    // d2i_X509 advances the pointer it is given, so it gets a copy and data still marks the start
    // of the buffer.
    const unsigned char* p = data;
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    // The store takes its own reference, so cert can release its own. A certificate already in the
    // store counts as added.
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  return added;
}

}  // namespace ossl
