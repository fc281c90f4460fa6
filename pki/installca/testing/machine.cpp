/*
 * Sets up the surroundings the ensure tests share and looks at the results from outside with
 * openssl and cmp. The configuration points at paths under the temporary root, and the helpers
 * that issue or renew certificates work on those same paths. Most failures are reported to gtest
 * inside the helper, while Same just returns false.
 */
#include "pki/installca/testing/machine.h"

#include <gtest/gtest.h>

#include "internal/proc/run.h"
#include "testsupport/programs.h"

namespace installca::testing {

base::Time WholeSecond(base::Time t) { return base::Time::FromUnix(t.sec); }

Machine::Machine() { Mkdir("etc/ssl/certs"); }

Config Machine::config(base::Time now) const {
  Config c;
  c.AuthorityDir = authorityDir();
  c.Store.Dir = storeDir();
  c.Trust = truststore::Store{path(), "/usr/local"};
  c.Create = true;
  c.Hostname = "box7";
  c.FQDN = "box7.example.internal";
  c.Addresses = {"192.0.2.10", "2001:db8::10"};
  c.Now = now;
  c.PublicDir = publicDir();
  c.RevocationDir = Sub("var/db/quorvane/pki/revocation");
  c.CRLBase = "http://box7.example.internal/pki/crl/";
  return c;
}

// If the command gives no result, the test fails and *code becomes -1, so a caller expecting a
// non-zero exit must not take that for openssl's own answer.
std::string Machine::OpenSSLCode(const std::vector<std::string>& args, int* code) const {
  std::vector<std::string> argv = {testsupport::Program("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = proc::Run({.argv = argv, .dir = path(), .timeout = std::chrono::seconds(60)});
  if (!out.ok()) {
    ADD_FAILURE() << out.error().Text();
    *code = -1;
    return {};
  }
  *code = out->exit_code;
  return out->output;
}

std::string Machine::OpenSSL(const std::vector<std::string>& args) const {
  int code = 0;
  std::string out = OpenSSLCode(args, &code);
  std::string cmd;
  for (const auto& a : args) cmd += " " + a;
  EXPECT_EQ(code, 0) << "openssl" << cmd << ":\n" << out;
  return out;
}

// An ASSERT here returns from this function only; the calling test runs on unless it checks for a
// fatal failure.
void AddOther(const Machine& m, const std::string& name, base::Time now, const certstore::Meta& meta) {
  auto a = pki::Open(m.authorityDir());
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto key = pki::NewServiceKey();
  ASSERT_TRUE(key.ok());
  auto cert = a->Issue({.CommonName = "api.example",
                        .Names = {"api.example", "192.0.2.77"},
                        .Purpose = pki::kPurposeClient,
                        .PublicKey = *key,
                        .CRLBase = m.config(now).CRLBase,
                        .Now = now});
  ASSERT_TRUE(cert.ok()) << cert.error().Text();
  base::Made made;
  auto e = certstore::Store{m.storeDir()}.Add(name, *cert, a->Chain(), meta, *key, made);
  ASSERT_TRUE(e.ok()) << e.error().Text();
}

// EXPECT lets the report be returned even after an error.
Report MustEnsure(const Config& c) {
  auto [report, err] = Ensure(c);
  EXPECT_FALSE(err) << err.Text();
  return report;
}

// cmp also exits non-zero when a file cannot be read, so a missing file counts as different.
bool Same(const std::string& a, const std::string& b) {
  auto out = proc::Run({.argv = {testsupport::Program("cmp"), a, b}});
  return out.ok() && out->exit_code == 0;
}

}  // namespace installca::testing
