// Certificates and revocation lists made by the openssl command, as an
// operator or a fleet's own tooling makes them: authorities with a database
// of what they issued and revoked (openssl ca), client certificates issued
// from requests, and lists generated from that database. Everything is a
// PEM file in one temporary directory: <name>.crt, <name>.key, and
// <name>.chain.pem (the certificate and the authorities above it, up to but
// not including the root) for a client to present.
#pragma once

#include <string>
#include <vector>

#include "internal/base/timefmt.h"
#include "testsupport/http.h"
#include "testsupport/tempdir.h"

namespace testsupport {

class OpenSSLPKI {
 public:
  OpenSSLPKI();

  // A self-signed authority (P-256) named cn, allowed to sign certificates
  // and lists.
  void Root(const std::string& name, const std::string& cn);
  // An authority named cn that issuer signed.
  void Intermediate(const std::string& name, const std::string& cn, const std::string& issuer);

  struct Leaf {
    std::string name;
    std::string issuer;
    std::string subject;  // in openssl's form: "/OU=master/CN=m1"
    long serial = 1;
    bool withDP = true;              // names a revocation list (a CRL distribution point)
    std::string eku = "clientAuth";  // extended key usage
    std::string startDate, endDate;  // YYYYMMDDHHMMSSZ; empty: from now, for ten years
    std::string key = "ec:P-256";    // "ec:<curve>" or "rsa:<bits>"
    bool serverName127 = false;      // a server's: subjectAltName IP:127.0.0.1 and DNS:localhost
    bool authorityKeyID = true;      // false: the issuer is named by its name alone
  };
  // A certificate for a request of a fresh key, issued by leaf.issuer.
  void Issue(const Leaf& leaf);

  // Marks name's certificate revoked in its issuer's database.
  void Revoke(const std::string& issuer, const std::string& name);

  // A list of everything issuer revoked so far, in PEM, written to path
  // (absolute); lastUpdate and nextUpdate (YYYYMMDDHHMMSSZ) default to now
  // and a week from now. Lists are numbered 1, 2, ... unless number is
  // given (the next one goes on from it).
  void CRL(const std::string& issuer, const std::string& path, const std::string& lastUpdate = "",
           const std::string& nextUpdate = "", long number = 0);

  std::string crt(const std::string& name) const { return dir_.Sub(name + ".crt"); }
  std::string key(const std::string& name) const { return dir_.Sub(name + ".key"); }
  std::string chain(const std::string& name) const { return dir_.Sub(name + ".chain.pem"); }
  // How a client presents the named certificate with its chain.
  TLS as(const std::string& name) const { return TLS{chain(name), key(name)}; }
  const TempDir& dir() const { return dir_; }

  // openssl with args in the directory; a failure fails the test. Its output.
  std::string Run(const std::vector<std::string>& args) const;

 private:
  void database(const std::string& name);
  void keyFor(const std::string& name, const std::string& spec);

  TempDir dir_;
};

// A time as openssl's dates take it: YYYYMMDDHHMMSSZ.
std::string OpenSSLTime(base::Time t);

}  // namespace testsupport
