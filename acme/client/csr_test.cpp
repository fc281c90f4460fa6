/*
 * Tests makeCSR and chainOf without a CA or a network. Requests are decoded again with OpenSSL by
 * readCSR and compared field by field with the expected names. For chainOf, the PKI struct signs a
 * root, an intermediate and leaves in memory, and a table feeds them in different combinations,
 * with an expected chain length or the start of an error.
 */
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "acme/client/client.h"
#include "internal/ossl/ossl.h"
#include "pki/authority.h"
#include "pki/sign.h"
#include "pki/summary.h"

namespace acmecert {
namespace {

using ossl::X509ReqPtr;

struct Request {
  std::string commonName;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  bool verifies = false;
};

// Decodes a request into plain strings. A request that cannot be parsed is recorded as a test
// failure and gives an empty Request, so the caller's comparisons can go on.
Request readCSR(const std::string& der, const pki::Key& key) {
  // d2i_X509_REQ advances the pointer it is given, so it gets this local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(req);
  Request out;
  if (!req) return out;
  char cn[256] = {};
  // Returns -1 when the subject has no common name; commonName then stays "", which the
  // address-only case expects.
  if (X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn) > 0) {
    out.commonName = cn;
  }
  // Checks the request's signature with the key that should have made it.
  out.verifies = X509_REQ_verify(req.get(), key.get()) == 1;
  ossl::X509ExtensionStackPtr exts(X509_REQ_get_extensions(req.get()));
  // With no extensions the stack is null, its count is -1 and the loop does not run.
  for (int i = 0; i < sk_X509_EXTENSION_num(exts.get()); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
    ossl::GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e)));
    for (int j = 0; j < sk_GENERAL_NAME_num(names.get()); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), j);
      if (gn->type == GEN_DNS) {
        // The length is passed on because ASN.1 strings carry their own and may hold zero bytes.
        out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                             ASN1_STRING_length(gn->d.dNSName));
      } else if (gn->type == GEN_IPADD) {
        // An address is held as 4 or 16 raw bytes, so it is turned into text before it is
        // compared.
        out.ips.push_back(pki::IPText(
            std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.iPAddress)),
                             ASN1_STRING_length(gn->d.iPAddress))));
      }
    }
  }
  return out;
}

struct CSRCase {
  std::string name;
  std::vector<std::string> names;
  std::string commonName;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

class CSR : public testing::TestWithParam<CSRCase> {};

// A new key is made for each case, so the signature check cannot pass on a key left over from
// another. EXPECT is used after decoding so that one run shows all the fields that differ.
TEST_P(CSR, NamesAndCommonName) {
  auto key = pki::NewServiceKey();
  ASSERT_TRUE(key.ok());
  auto der = makeCSR(*key, GetParam().names);
  ASSERT_TRUE(der.ok()) << der.error().Text();
  Request r = readCSR(*der, *key);
  EXPECT_TRUE(r.verifies);
  EXPECT_EQ(r.commonName, GetParam().commonName);
  EXPECT_EQ(r.dns, GetParam().dns);
  EXPECT_EQ(r.ips, GetParam().ips);
}

// 60 letters and the 4 bytes of ".org": the longest name that may still be the common name.
const std::string k64 = std::string(60, 'a') + ".org";  // 64 bytes
// One byte over the limit.
const std::string k65 = std::string(61, 'a') + ".org";  // 65 bytes

// The expected lists keep the order of the input within each kind. In address_first the common
// name is the first DNS name although an address comes before it. With k65 first, the common name
// stays empty: the shorter b.example does not take its place.
INSTANTIATE_TEST_SUITE_P(
    makeCSR, CSR,
    testing::Values(
        CSRCase{"dns_in_order", {"b.example", "a.example"}, "b.example", {"b.example", "a.example"}, {}},
        CSRCase{"address_only", {"192.0.2.7"}, "", {}, {"192.0.2.7"}},
        CSRCase{"address_first",
                {"2001:db8::1", "*.example.org"},
                "*.example.org",
                {"*.example.org"},
                {"2001:db8::1"}},
        CSRCase{"first_name_64_bytes", {k64, "b.example"}, k64, {k64, "b.example"}, {}},
        CSRCase{"first_name_65_bytes", {k65, "b.example"}, "", {k65, "b.example"}, {}}),
    [](const auto& info) { return info.param.name; });

// A root, an intermediate under it, and leaves from the intermediate.
struct PKI {
  // Members are initialized before the constructor's body, which signs with both keys.
  pki::Key rootKey = *pki::newECKey("P-256");
  pki::Key interKey = *pki::newECKey("P-256");
  pki::Cert root, inter;

  PKI() {
    auto now = base::Time::Now();
    pki::CertTemplate t;
    t.Subject.CommonName = "Test Root";
    t.NotBefore = now.Add(-std::chrono::hours(1));
    t.NotAfter = now.Add(std::chrono::hours(24));
    t.BasicConstraintsValid = t.IsCA = true;
    t.KeyUsage = pki::kCertSign;
    root = *pki::sign({}, t, {}, rootKey, rootKey);
    // The same template is used again with only the subject changed, so the intermediate is a CA
    // with the root's dates and key usage. It is signed with rootKey.
    t.Subject.CommonName = "Test Intermediate";
    inter = *pki::sign({}, t, root, interKey, rootKey);
  }
  // A leaf without DNS names gets the common name "x" and no DNS alternative name, which is what
  // the common_name_only case relies on.
  pki::Cert leaf(const pki::Key& key, std::vector<std::string> dns, std::vector<std::string> ips = {}) {
    auto now = base::Time::Now();
    pki::CertTemplate t;
    t.Subject.CommonName = dns.empty() ? "x" : dns[0];
    t.NotBefore = now.Add(-std::chrono::hours(1));
    t.NotAfter = now.Add(std::chrono::hours(24));
    t.DNSNames = std::move(dns);
    // splitNames turns the address texts into the form the template takes.
    t.IPAddresses = pki::splitNames(ips).IPs;
    return *pki::sign({}, t, inter, key, interKey);
  }
};

TEST(ChainOf, ChecksTheLeafAndDropsASelfSignedRoot) {
  PKI p;
  auto key = *pki::NewServiceKey();
  auto other = *pki::NewServiceKey();
  pki::Cert leaf = p.leaf(key, {"a.example", "*.b.example"}, {"192.0.2.7"});
  // The subject's common name alone never names a host.
  pki::Cert cnOnly = p.leaf(key, {});
  struct Case {
    std::string name;
    std::vector<std::string> der;
    std::vector<std::string> names;
    const pki::Key* key;
    // The start of the expected error; "" means success.
    std::string err;
    // Expected length of Chain, without the leaf; compared only on success.
    size_t chain;
  };
  // The first two cases both expect one certificate in the chain: the root is dropped when sent,
  // and nothing is missed when it is not. In wildcard_of_the_parent_zone, "*.example" is checked
  // as "wildcard-check.example", which neither a.example nor *.b.example covers.
  std::vector<Case> cases = {
      {"leaf_inter_root", {leaf.DER(), p.inter.DER(), p.root.DER()}, {"a.example", "192.0.2.7"}, &key, "", 1},
      {"leaf_inter", {leaf.DER(), p.inter.DER()}, {"a.example"}, &key, "", 1},
      {"leaf_alone", {leaf.DER()}, {"a.example"}, &key, "", 0},
      {"wildcard", {leaf.DER()}, {"*.b.example", "x.b.example"}, &key, "", 0},
      {"none", {}, {"a.example"}, &key, "the CA sent no certificate", 0},
      {"unreadable",
       {leaf.DER(), "junk"},
       {"a.example"},
       &key,
       "the CA sent a certificate that cannot be read",
       0},
      {"other_key",
       {leaf.DER()},
       {"a.example"},
       &other,
       "the CA sent a certificate that is not for this key",
       0},
      {"name_missing",
       {leaf.DER()},
       {"a.example", "c.example"},
       &key,
       "the CA's certificate does not name c.example",
       0},
      {"wildcard_of_the_parent_zone",
       {leaf.DER()},
       {"*.example"},
       &key,
       "the CA's certificate does not name *.example",
       0},
      {"address_missing",
       {leaf.DER()},
       {"192.0.2.8"},
       &key,
       "the CA's certificate does not name 192.0.2.8",
       0},
      {"common_name_only", {cnOnly.DER()}, {"x"}, &key, "the CA's certificate does not name x", 0},
  };
  for (const auto& c : cases) {
    auto got = chainOf(c.der, *c.key, c.names);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      // Only the start is compared, as the unreadable case goes on with the parser's own reason.
      EXPECT_TRUE(got.error().Text().starts_with(c.err)) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Leaf, leaf) << c.name;
    EXPECT_EQ(got->Chain.size(), c.chain) << c.name;
    if (c.chain == 1) {
      // The one that remains has to be the intermediate, not the root.
      EXPECT_EQ(got->Chain[0], p.inter) << c.name;
    }
  }
}

}  // namespace
}  // namespace acmecert
