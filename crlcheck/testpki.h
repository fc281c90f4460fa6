// Tests only: a small certificate authority made in memory, with leaves and
// revocation lists shaped as each test needs (numbers, update times, delta
// lists, distribution points).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/timefmt.h"
#include "internal/ossl/ossl.h"

namespace crlcheck::testpki {

struct Cert {
  ossl::X509Ptr cert;
  ossl::EVPPKeyPtr key;
};

struct CAOptions {
  bool ca = true;
  bool crlSign = true;  // key usage: keyCertSign, and cRLSign when set
};

// A self-signed P-256 authority named cn.
Cert MakeCA(const std::string& cn, CAOptions opt = {});

// A leaf issued by ca with this serial, naming a list when withDP.
Cert MakeLeaf(const std::string& cn, const Cert& ca, long serial, bool withDP = true);

struct Revoked {
  long serial;
  base::Time at;
};

struct CRLOptions {
  std::vector<Revoked> revoked = {};
  base::Time thisUpdate = base::Time::FromUnix(1700000000);
  std::optional<base::Time> nextUpdate = base::Time::FromUnix(1700000000 + 7 * 86400);
  std::optional<long> number = {};
  bool delta = false;
};

// A list signed by ca, in DER.
std::string MakeCRL(const Cert& ca, const CRLOptions& opt);

std::string PEM(const std::string& type, const std::string& der);
std::string DER(const X509* cert);

// A verified chain as the handshake gives it: owned copies, leaf first.
ossl::X509StackPtr Chain(const std::vector<const Cert*>& certs);

}  // namespace crlcheck::testpki
