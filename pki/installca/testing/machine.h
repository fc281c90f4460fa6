// A machine for the ensure tests: a temporary host root with the authority,
// certificate store, revocation and public directories where the appliance
// keeps them, a trust store laid out as certctl leaves it, and the openssl
// command run in the root.
#pragma once

#include <string>
#include <vector>

#include "pki/installca/installca.h"
#include "testsupport/tempdir.h"

namespace installca::testing {

// Whole seconds, so day counts from a time come out exact.
base::Time WholeSecond(base::Time t);

class Machine : public testsupport::TempDir {
 public:
  Machine();

  // Everything set: Create, the trust store, the public and revocation
  // directories, a base URL for the revocation lists, host name box7, FQDN
  // box7.example.internal and two addresses, at now.
  Config config(base::Time now) const;

  std::string authorityDir() const { return Sub("var/db/quorvane/pki/authority"); }
  std::string storeDir() const { return Sub("var/db/quorvane/pki/certificates"); }
  std::string publicDir() const { return Sub("var/db/quorvane/pki-public"); }
  std::string entryFile(const std::string& entry, const std::string& file) const {
    return storeDir() + "/" + entry + "/" + file;
  }

  // openssl with args, run in the root; the exit code goes to *code.
  std::string OpenSSLCode(const std::vector<std::string>& args, int* code) const;
  // The same, failing the test on a non-zero exit.
  std::string OpenSSL(const std::vector<std::string>& args) const;
};

// Adds an entry the authority in m issued outside the services: a client
// certificate for api.example and 192.0.2.77 with the given metadata.
void AddOther(const Machine& m, const std::string& name, base::Time now, const certstore::Meta& meta);

// Ensure that must succeed.
Report MustEnsure(const Config& c);

// Whether two files hold the same bytes, asked of cmp(1).
bool Same(const std::string& a, const std::string& b);

}  // namespace installca::testing
