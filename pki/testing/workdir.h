// Test material made by the real openssl command in a temporary directory,
// and encrypted keys built with parameters openssl will not write.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "pki/cert.h"
#include "pki/testing/keys.h"
#include "testsupport/tempdir.h"

namespace pki {
// Names a certificate in a test's failure message.
void PrintTo(const Cert& c, std::ostream* os);
}  // namespace pki

namespace pki::testing {

// A temporary directory in which openssl runs.
class Workdir : public testsupport::TempDir {
 public:
  // Runs openssl with args in the directory; the test fails on a non-zero
  // exit. Gives standard output and error together.
  std::string OpenSSL(const std::vector<std::string>& args) const;
  // The same without failing: the exit code goes to *code.
  std::string OpenSSLCode(const std::vector<std::string>& args, int* code) const;
  // Runs /bin/sh -c script in the directory; the test fails on a non-zero exit.
  std::string Shell(const std::string& script) const;
};

// root.pem/root.key (self-signed CA), inter.pem/inter.key (CA signed by the
// root), leaf.pem/leaf.key (server certificate for leaf.test signed by the
// intermediate), chain.pem (leaf, intermediate, root), all P-256, made in w.
void MakeChain(const Workdir& w);

// A self-signed CA certificate name.pem with key name.key (P-256).
void MakeSelfSigned(const Workdir& w, const std::string& name, const std::string& subject);

// The one certificate of a PEM text, failing the test otherwise.
Cert CertOf(const std::string& pem);

}  // namespace pki::testing
