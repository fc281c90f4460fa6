// The fixtures as the openssl command reads them: a test that trusts a
// fixture trusts what this shows.
#include "testsupport/pki.h"

#include <gtest/gtest.h>

#include "testsupport/http.h"
#include "testsupport/tempdir.h"

namespace testsupport {
namespace {

// Root signs an intermediate, the intermediate signs one leaf per key type, and openssl reads each
// result from files in a temporary directory. The intermediate also signs the revocation list and
// goes into the bundle beside a leaf.
TEST(PKI, ChainsListsAndBundlesReadByOpenSSL) {
  TempDir dir;
  Cert root = Authority("Test Root");
  Cert inter = Issue({.subject = {{"CN", "Test Intermediate"}}, .serial = 2, .ca = true}, &root);
  struct Case {
    std::string name;
    CertSpec spec;
    std::string shows;  // a line `openssl x509 -text` prints for it
  };
  const std::vector<Case> cases{
      {"p256ClientWithList",
       {.subject = {{"OU", "master"}, {"CN", "m1"}},
        .serial = 10,
        .eku = "clientAuth",
        .crlDP = "http://crl.example/x.crl"},
       "URI:http://crl.example/x.crl"},
      {"p384Server",
       {.subject = {{"CN", "srv"}},
        .serial = 11,
        .key = KeyType::kP384,
        .sans = {"DNS:a.example"},
        .eku = "serverAuth"},
       "DNS:a.example"},
      {"ed25519", {.subject = {{"CN", "ed"}}, .serial = 12, .key = KeyType::kEd25519}, "ED25519"},
      {"rsa",
       {.subject = {{"CN", "rsa"}}, .serial = 13, .key = KeyType::kRSA2048, .sans = {"IP:127.0.0.1"}},
       "IP Address:127.0.0.1"},
  };
  root.Write(dir.Sub("root.pem"));
  inter.Write(dir.Sub("inter.pem"));
  for (const auto& c : cases) {
    Cert leaf = Issue(c.spec, &inter);
    leaf.Write(dir.Sub(c.name + ".pem"), dir.Sub(c.name + ".key"));
    // Only the root is given as trusted and the intermediate goes in as untrusted, so ": OK"
    // appears only if openssl can build the path from leaf through intermediate to root.
    EXPECT_NE(
        OpenSSL(dir.path(), {"verify", "-CAfile", "root.pem", "-untrusted", "inter.pem", c.name + ".pem"})
            .find(": OK"),
        std::string::npos)
        << c.name;
    EXPECT_NE(OpenSSL(dir.path(), {"x509", "-in", c.name + ".pem", "-noout", "-text"}).find(c.shows),
              std::string::npos)
        << c.name;
  }

  // The revoked serial is decimal 10, which openssl prints in hexadecimal as 0A, the text searched
  // for below.
  dir.Write("list.crl",
            ToPEM("X509 CRL", MakeCRL(inter, {.revoked = {{10, base::Time::Now()}}, .number = 4})));
  std::string list =
      OpenSSL(dir.path(), {"crl", "-in", "list.crl", "-CAfile", "inter.pem", "-noout", "-text"});
  EXPECT_NE(list.find("Serial Number: 0A"), std::string::npos) << list;

  // A leaf is issued again from the first case, since those made in the loop are gone. Its
  // two-part subject also shows that OU stays ahead of CN.
  Cert leaf = Issue(cases[0].spec, &inter);
  dir.Write("bundle.p12", PKCS12(leaf, {&inter}, "pw"));
  // The password must match the one given to PKCS12; -nokeys keeps the private key out of the
  // output.
  std::string info = OpenSSL(dir.path(), {"pkcs12", "-in", "bundle.p12", "-passin", "pass:pw", "-nokeys"});
  EXPECT_NE(info.find("subject=OU = master, CN = m1"), std::string::npos) << info;
  EXPECT_NE(info.find("subject=CN = Test Intermediate"), std::string::npos) << info;
}

}  // namespace
}  // namespace testsupport
