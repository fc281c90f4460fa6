/*
 * Runs openssl and shell scripts for tests and makes certificates with them. The Workdir methods
 * all go through run, which starts a program in the directory and reports one that could not be
 * run as a test failure. MakeSelfSigned and MakeChain are sequences of openssl calls that pass
 * files to one another by name inside the Workdir, so their steps depend on order. CertOf turns
 * the resulting PEM text into a Cert.
 */
#include "pki/testing/workdir.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/ossl/ossl.h"
#include "internal/proc/run.h"
#include "pki/der.h"
#include "pki/material.h"
#include "pki/pkcs8.h"
#include "pki/scrypt.h"
#include "testsupport/programs.h"

namespace pki {
// GoogleTest finds PrintTo by the argument's namespace, so it has to stay in pki and not in
// pki::testing.
void PrintTo(const Cert& c, std::ostream* os) { *os << "certificate " << base::Quote(CommonName(c)); }
}  // namespace pki

namespace pki::testing {

namespace {

// Runs argv in dir; the exit code goes to *code (-1 when it did not start).
std::string run(const std::string& dir, std::vector<std::string> argv, int* code) {
  proc::Command c;
  c.argv = std::move(argv);
  c.dir = dir;
  c.timeout = std::chrono::seconds(120);
  // 4 << 20 is 4194304 bytes, or 4 MiB.
  c.max_output = 4 << 20;
  auto out = proc::Run(c);
  if (!out.ok()) {
    // This fails the test even through OpenSSLCode, which otherwise leaves the exit code to its
    // caller. ADD_FAILURE does not stop the test, so *code must still be set.
    ADD_FAILURE() << out.error().Text();
    *code = -1;
    return {};
  }
  *code = out->exit_code;
  return out->output;
}

}  // namespace

std::string Workdir::OpenSSLCode(const std::vector<std::string>& args, int* code) const {
  std::vector<std::string> argv = {testsupport::Program("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  // The arguments reach openssl without a shell, so a subject with a space, such as "/CN=Test
  // Root", needs no quoting.
  return run(path(), std::move(argv), code);
}

std::string Workdir::OpenSSL(const std::vector<std::string>& args) const {
  int code = 0;
  std::string out = OpenSSLCode(args, &code);
  std::string cmd;
  for (const auto& a : args) cmd += " " + a;
  // EXPECT rather than ASSERT: the test goes on after a failure and the caller still gets the
  // output.
  EXPECT_EQ(code, 0) << "openssl" << cmd << ":\n" << out;
  return out;
}

std::string Workdir::Shell(const std::string& script) const {
  int code = 0;
  std::string out = run(path(), {"/bin/sh", "-c", script}, &code);
  EXPECT_EQ(code, 0) << script << ":\n" << out;
  return out;
}

void MakeSelfSigned(const Workdir& w, const std::string& name, const std::string& subject) {
  // -nodes leaves the key unencrypted, so later commands that sign with it do not ask for a
  // password.
  w.OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             name + ".key", "-out", name + ".pem", "-subj", subject, "-days", "3650", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

void MakeChain(const Workdir& w) {
  MakeSelfSigned(w, "root", "/O=Test/CN=Test Root");
  // pathlen:0 lets the intermediate sign leaf certificates but no further CA.
  w.Write("ca.ext", "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n");
  w.Write("leaf.ext",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:leaf.test,IP:192.0.2.7\n");
  w.OpenSSL({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "inter.key", "-out", "inter.csr", "-subj", "/O=Test/CN=Test Intermediate"});
  // The extensions come from ca.ext, since the request carries none of them. The root must exist
  // by now, as its key signs here.
  w.OpenSSL({"x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
             "-days", "1825", "-extfile", "ca.ext", "-out", "inter.pem"});
  w.OpenSSL({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "leaf.key", "-out", "leaf.csr", "-subj", "/CN=leaf.test"});
  // Lifetimes shrink down the chain, 3650, 1825 and 365 days, so the leaf is the first to expire.
  w.OpenSSL({"x509", "-req", "-in", "leaf.csr", "-CA", "inter.pem", "-CAkey", "inter.key", "-CAcreateserial",
             "-days", "365", "-extfile", "leaf.ext", "-out", "leaf.pem"});
  w.Write("chain.pem", w.Read("leaf.pem") + w.Read("inter.pem") + w.Read("root.pem"));
}

Cert CertOf(const std::string& pem) {
  auto certs = ParseCertsPEM(pem);
  if (!certs.ok() || certs->size() != 1) {
    ADD_FAILURE() << "not one certificate: " << (certs.ok() ? "" : certs.error().Text());
    // The caller carries on with an empty Cert, so it should check the result before using it.
    return {};
  }
  return (*certs)[0];
}

}  // namespace pki::testing
