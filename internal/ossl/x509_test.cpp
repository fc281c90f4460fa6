/*
 * Checks the X.509 helpers against certificates and names that testsupport builds for each test.
 * Name lookups are compared with fixed lists, and PEM loading with the number of certificates
 * added to a new store. Name keys are held to a second judge, X509_NAME_cmp, so a row passes just
 * when the key, OpenSSL and the table agree. The self-signed check gets one certificate that
 * passes and others that fail on the name, on the key or by being null.
 */
#include "internal/ossl/x509.h"

#include <gtest/gtest.h>

#include "internal/ossl/ossl.h"
#include "testsupport/pki.h"

namespace ossl {
namespace {

TEST(NameValues, EveryValueInOrderAndTheLastOne) {
  // The two attributes alternate, so a lookup must both pick by attribute and keep the name's
  // order: CN gives first, holder and OU gives fleet, master.
  testsupport::Cert c = testsupport::Issue(
      {.subject = {{"CN", "first"}, {"OU", "fleet"}, {"CN", "holder"}, {"OU", "master"}, {"O", "Ünïcode"}}});
  const X509_NAME* name = X509_get_subject_name(c.cert.get());
  EXPECT_EQ(NameValues(name, NID_commonName), (std::vector<std::string>{"first", "holder"}));
  EXPECT_EQ(NameValues(name, NID_organizationalUnitName), (std::vector<std::string>{"fleet", "master"}));
  EXPECT_EQ(NameValue(name, NID_commonName), "holder");
  EXPECT_EQ(NameValue(name, NID_organizationName), "Ünïcode");
  EXPECT_TRUE(NameValues(name, NID_localityName).empty());
  EXPECT_EQ(NameValue(name, NID_localityName), "");
  // A null name reads as one without the attribute, giving an empty string.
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
  // In headers, substr(28) drops a's own BEGIN line (27 characters and a newline), so the
  // encryption headers sit between a new BEGIN line and a's unchanged body.
  for (const Case& c : std::vector<Case>{{"two", a.PEM() + b.PEM(), 2},
                                         {"wordsAround", "intro\n" + a.PEM() + "outro\n", 1},
                                         {"keyBlockPassedOver", a.KeyPEM() + b.PEM(), 1},
                                         {"blockWithHeaders", headers, 0},
                                         {"nothing", "", 0}}) {
    // A new store for each case keeps certificates added by an earlier one out of the count.
    X509StorePtr store(X509_STORE_new());
    EXPECT_EQ(AddPEMCertificates(store.get(), c.pem), c.want) << c.name;
    // Reading PEM to its end normally queues a "no start line" error; left there, a later OpenSSL
    // call's caller could take it for its own.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": the queue is left empty";
  }
}

// Names as a list or a certificate may write its issuer: equal keys exactly
// where OpenSSL's own comparison (which openssl verify uses) finds the same
// name, whatever string type, letter case or spacing the bytes carry.
TEST(NameKey, EqualExactlyWhereNamesCompareEqual) {
  using testsupport::NameEntry;
  const std::vector<NameEntry> root = {{NID_organizationName, "Fleet"}, {NID_commonName, "Fleet Root CA"}};
  struct Case {
    std::string name;
    std::vector<NameEntry> other;
    bool same;
  };
  // "Fleet Root CA" in UCS-2, as a BMPString carries it.
  std::string bmp;
  // Each character becomes two bytes, high byte first: 'F' turns into 00 46, and the 13 characters
  // into 26 bytes.
  for (char c : std::string("Fleet Root CA")) bmp += std::string{'\0', c};
  // By folding, " Fleet\t" becomes "fleet" and "Fleet \t Root  CA " becomes "fleet root ca", while
  // a space inside a word still tells names apart.
  const std::vector<Case> cases = {
      {"sameBytes", root, true},
      {"printableString",
       {{NID_organizationName, "Fleet", V_ASN1_PRINTABLESTRING},
        {NID_commonName, "Fleet Root CA", V_ASN1_PRINTABLESTRING}},
       true},
      {"otherCase", {{NID_organizationName, "FLEET"}, {NID_commonName, "fleet root ca"}}, true},
      {"bmpString", {{NID_organizationName, "Fleet"}, {NID_commonName, bmp, V_ASN1_BMPSTRING}}, true},
      {"ia5String", {{NID_organizationName, "Fleet", V_ASN1_IA5STRING}, {NID_commonName, "Fleet Root CA"}}, true},
      {"spacesFolded", {{NID_organizationName, " Fleet\t"}, {NID_commonName, "Fleet \t Root  CA "}}, true},
      {"otherText", {{NID_organizationName, "Fleet"}, {NID_commonName, "Fleet Root CA 2"}}, false},
      {"spaceInsideAWord", {{NID_organizationName, "Fleet"}, {NID_commonName, "Fleet Ro ot CA"}}, false},
      {"otherAttribute", {{NID_organizationalUnitName, "Fleet"}, {NID_commonName, "Fleet Root CA"}}, false},
      {"otherOrder", {{NID_commonName, "Fleet Root CA"}, {NID_organizationName, "Fleet"}}, false},
      {"oneRelativeName",
       {{NID_organizationName, "Fleet"}, {NID_commonName, "Fleet Root CA", V_ASN1_UTF8STRING, true}},
       false},
      {"nonASCIINotFolded", {{NID_organizationName, "Fleet"}, {NID_commonName, "Fleet Root CÄ"}}, false},
      {"empty", {}, false},
  };
  auto a = testsupport::Name(root);
  for (const Case& c : cases) {
    auto b = testsupport::Name(c.other);
    ASSERT_TRUE(b) << c.name;
    // This holds for the row without entries too: a name with no attributes still has a key, as
    // the empty string is kept for names that cannot be read.
    ASSERT_NE(NameKey(b.get()), "") << c.name;
    EXPECT_EQ(NameKey(a.get()) == NameKey(b.get()), c.same) << c.name;
    EXPECT_EQ(X509_NAME_cmp(a.get(), b.get()) == 0, c.same) << c.name << ": the fixture disagrees with OpenSSL";
  }
  // The values of one relative name compare as a set, in whatever order.
  auto ab = testsupport::Name({{NID_organizationName, "Fleet"}, {NID_commonName, "x", V_ASN1_UTF8STRING, true}});
  // Order, letter case and string types all differ from ab at once, so the key may depend on none
  // of them within one relative name.
  auto ba = testsupport::Name(
      {{NID_commonName, "X", V_ASN1_PRINTABLESTRING}, {NID_organizationName, "fleet", V_ASN1_UTF8STRING, true}});
  EXPECT_EQ(X509_NAME_cmp(ab.get(), ba.get()), 0);
  EXPECT_EQ(NameKey(ab.get()), NameKey(ba.get()));
  EXPECT_EQ(NameKey(nullptr), "");
}

TEST(SelfSigned, ItsOwnNameAndKey) {
  testsupport::Cert root = testsupport::Authority("Fleet Root CA");
  testsupport::Cert inter =
      testsupport::Issue({.subject = {{"CN", "Fleet Masters CA"}}, .serial = 2, .ca = true}, &root);
  // Its own name, another's key: it names itself but did not sign itself.
  testsupport::Cert impostor =
      testsupport::Issue({.subject = {{"CN", "Fleet Root CA"}}, .serial = 3, .ca = true}, &root);
  EXPECT_TRUE(SelfSigned(root.cert.get()));
  EXPECT_FALSE(SelfSigned(inter.cert.get()));
  // Here the names match and just the signature check can say no; comparing names alone would pass
  // every other expectation in this test.
  EXPECT_FALSE(SelfSigned(impostor.cert.get()));
  EXPECT_FALSE(SelfSigned(nullptr));
}

}  // namespace
}  // namespace ossl
