// Certificates for tests, made in memory: authorities and intermediates,
// leaves with the subject, alternative names, extended key usage,
// distribution point and key type each test needs, revocation lists (with
// numbers, update times and delta lists), PKCS#12 files, and the PEM and
// DER forms and files the server reads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/timefmt.h"
#include "internal/ossl/ossl.h"
#include "testsupport/http.h"
#include "testsupport/tempdir.h"

namespace testsupport {

enum class KeyType { kP256, kP384, kEd25519, kRSA2048 };

struct Cert {
  ossl::X509Ptr cert;
  ossl::EVPPKeyPtr key;

  std::string PEM() const;     // the certificate
  std::string KeyPEM() const;  // the private key, PKCS#8
  std::string DER() const;
  // Writes the certificate (and, when keyPath is given, the key with mode
  // 0600) as PEM files.
  void Write(const std::string& certPath, const std::string& keyPath = "") const;
};

struct CertSpec {
  // The subject in order, as attribute and value: {{"OU", "master"}, {"CN", "m1"}}.
  std::vector<std::pair<std::string, std::string>> subject;
  long serial = 1;
  KeyType key = KeyType::kP256;
  // An authority: basic constraints CA:TRUE and key usage keyCertSign (and
  // cRLSign when crlSign); otherwise CA:FALSE and digitalSignature.
  bool ca = false;
  bool crlSign = true;
  // subjectAltName entries in the openssl form: "DNS:a.example", "IP:127.0.0.1",
  // "URI:spiffe://x", "email:ops@x".
  std::vector<std::string> sans = {};
  // Extended key usage ("clientAuth", "serverAuth", both joined by ","); none
  // when empty.
  std::string eku = "";
  // A CRL distribution point URI; none when empty.
  std::string crlDP = "";
  // Validity: from an hour before now, for this long.
  std::chrono::seconds lifetime = std::chrono::hours(24 * 3650);
};

// A certificate as described, signed by issuer (self-signed when null).
Cert Issue(const CertSpec& spec, const Cert* issuer = nullptr);

// A certificate request (PKCS#10) signed by a fresh key of its own.
struct CSRSpec {
  std::string cn;  // the subject's common name; no subject when empty
  // subjectAltName entries in the openssl form, as CertSpec's.
  std::vector<std::string> sans = {};
  KeyType key = KeyType::kP256;
  const EVP_MD* (*digest)() = EVP_sha256;  // EVP_sha1 for an old client's
};
// The request in DER.
std::string CSR(const CSRSpec& spec);

// A self-signed P-256 authority named cn.
Cert Authority(const std::string& cn, bool crlSign = true);

// A client certificate issued by ca, subject CN=cn, extended key usage
// clientAuth, naming a revocation list when withDP.
Cert ClientLeaf(const std::string& cn, const Cert& ca, long serial, bool withDP = true);

// A fleet master's client certificate issued by ca: subject OU=ou and
// CN=cn, extended key usage clientAuth, naming a revocation list when
// withDP.
Cert MasterCert(const Cert& ca, const std::string& ou, const std::string& cn, long serial,
                bool withDP = true);

// A self-signed server certificate for 127.0.0.1 named cn.
Cert ServerCert(const std::string& cn);

struct Revoked {
  long serial;
  base::Time at;
};

// One attribute of a name, written byte for byte as given: no library
// choice of string type or letter case comes between.
struct NameEntry {
  int nid;  // NID_commonName, NID_organizationName...
  std::string value;
  int type = V_ASN1_UTF8STRING;  // V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING (value in UCS-2)...
  bool sameRDN = false;          // joins the previous entry's relative name
};

// A name of those entries, in order.
ossl::X509NamePtr Name(const std::vector<NameEntry>& entries);

struct CRLSpec {
  std::vector<Revoked> revoked = {};
  base::Time thisUpdate = {};  // unset: now
  // Unset: a week after thisUpdate; nullopt: the list names no next update.
  std::optional<base::Time> nextUpdate = base::Time{};
  std::optional<long> number = {};
  bool delta = false;
  // The issuer's name as the list writes it; empty: the authority's subject
  // as its certificate writes it.
  std::vector<NameEntry> issuer = {};
};

// A revocation list signed by ca, in DER.
std::string MakeCRL(const Cert& ca, const CRLSpec& spec = {});

// A PEM block of the given type ("CERTIFICATE", "X509 CRL") around der.
std::string ToPEM(const std::string& type, const std::string& der);

// A verified chain as a handshake gives it: owned copies, leaf first.
ossl::X509StackPtr Chain(const std::vector<const Cert*>& certs);

// A PKCS#12 file of the leaf's key and certificate and the further
// certificates, protected by password (AES-256 and SHA-256).
std::string PKCS12(const Cert& leaf, const std::vector<const Cert*>& more, const std::string& password);

// Certificates on disk for servers and clients that read files: each as
// <name>.crt and, with its key, <name>.key (mode 0600) in a temporary
// directory of their own.
class CertFiles {
 public:
  void Add(const std::string& name, const Cert& c, bool withKey = true) const;
  std::string crt(const std::string& name) const { return dir_.Sub(name + ".crt"); }
  std::string key(const std::string& name) const { return dir_.Sub(name + ".key"); }
  // How a client presents the named certificate.
  TLS as(const std::string& name) const { return TLS{crt(name), key(name)}; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// Reads the first certificate of a PEM file; null when there is none.
ossl::X509Ptr ReadCert(const std::string& path);
// An authority another tool made, from its certificate and its key's PEM
// files (unencrypted), to sign what this library makes; empty parts when a
// file does not read.
Cert ReadCertAndKey(const std::string& certPath, const std::string& keyPath);

}  // namespace testsupport
