#include "internal/ossl/x509.h"

#include <gtest/gtest.h>

#include "internal/ossl/ossl.h"
#include "testsupport/pki.h"

namespace ossl {
namespace {

TEST(NameValues, EveryValueInOrderAndTheLastOne) {
  testsupport::Cert c = testsupport::Issue(
      {.subject = {{"CN", "first"}, {"OU", "fleet"}, {"CN", "holder"}, {"OU", "master"}, {"O", "Ünïcode"}}});
  const X509_NAME* name = X509_get_subject_name(c.cert.get());
  EXPECT_EQ(NameValues(name, NID_commonName), (std::vector<std::string>{"first", "holder"}));
  EXPECT_EQ(NameValues(name, NID_organizationalUnitName), (std::vector<std::string>{"fleet", "master"}));
  EXPECT_EQ(NameValue(name, NID_commonName), "holder");
  EXPECT_EQ(NameValue(name, NID_organizationName), "Ünïcode");
  EXPECT_TRUE(NameValues(name, NID_localityName).empty());
  EXPECT_EQ(NameValue(name, NID_localityName), "");
  EXPECT_EQ(NameValue(nullptr, NID_commonName), "");
}

TEST(AddPEMCertificates, OnlyPlainCertificateBlocksCount) {
  testsupport::Cert a = testsupport::Authority("a");
  testsupport::Cert b = testsupport::Authority("b");
  struct Case {
    std::string name;
    std::string pem;
    int want;
  };
  // Headers say the block is not the plain certificate its bytes may look like.
  const std::string headers =
      "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
      "AES-128-CBC,0123456789ABCDEF0123456789ABCDEF\n\n" +
      a.PEM().substr(28);
  for (const Case& c : std::vector<Case>{{"two", a.PEM() + b.PEM(), 2},
                                         {"wordsAround", "intro\n" + a.PEM() + "outro\n", 1},
                                         {"keyBlockPassedOver", a.KeyPEM() + b.PEM(), 1},
                                         {"blockWithHeaders", headers, 0},
                                         {"nothing", "", 0}}) {
    X509StorePtr store(X509_STORE_new());
    EXPECT_EQ(AddPEMCertificates(store.get(), c.pem), c.want) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": the queue is left empty";
  }
}

}  // namespace
}  // namespace ossl
