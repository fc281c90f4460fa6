/*
 * Tests how offered certificates and keys are judged, and how a certificate is summarised for
 * display. One set of certificates, made by running openssl, is built on first use and shared by
 * the tests that need real ones. A table of cases feeds chosen material, purpose, trust and time
 * to CheckKept and compares the ordered finding ids, the chain status and the chain length, with
 * an optional closer look per case. The remaining tests compare Describe with openssl's own output
 * and pin how names are split, addresses written and days counted.
 */
#include "pki/judge.h"

#include <functional>

#include <gtest/gtest.h>

#include "internal/jsonio/encode.h"
#include "pki/checks.h"
#include "pki/summary.h"
#include "pki/testing/workdir.h"

namespace pki {
namespace {

using testing::CertOf;
using testing::Workdir;

// The shared fixture: parsed certificates and keys, together with the directory their PEM files
// were written to.
struct Files {
  // Kept with the parsed values because the Summary test reads the PEM files again and runs
  // openssl on them by name.
  Workdir w;
  Cert root, inter, leaf, plainSelf, caSelf, other, weakLeaf, noCN;
  Key leafKey, plainSelfKey, caSelfKey, weakKey;
};

// A key that does not parse is recorded as a test failure and returned empty, so the rest of the
// fixture is still built.
Key keyOf(const Workdir& w, const std::string& file) {
  auto k = ParseKeyPEM(w.Read(file));
  EXPECT_TRUE(k.ok()) << file;
  return k.ok() ? *k : Key();
}

// The static pointer is set by the first call and reused afterwards, so openssl generates the keys
// once per test process and every caller sees the same certificates. The object is never deleted,
// so references to it stay good until the process ends.
const Files& files() {
  static const Files* f = [] {
    auto* f = new Files;
    const Workdir& w = f->w;
    testing::MakeChain(w);
    // CA:FALSE has to be stated, because openssl req -x509 otherwise marks its certificate as an
    // authority. This is the self-signed certificate that should pass without the self-signed-ca
    // warning.
    w.OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               "plain.key", "-out", "plain.pem", "-subj", "/CN=plain.test", "-days", "90", "-addext",
               "basicConstraints=critical,CA:FALSE"});
    // The same command without the basicConstraints extension, so the result is self-signed and
    // also marked as an authority, which the self_signed_ca_by_req case relies on.
    w.OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               "ca.key", "-out", "ca.pem", "-subj", "/CN=made.by.req", "-days", "90"});
    testing::MakeSelfSigned(w, "other", "/CN=Other");
    // The 1024-bit RSA key is what the weak-key findings are about; CA:FALSE keeps the authority
    // warning out of that case.
    w.OpenSSL({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "weak.key", "-out", "weak.pem",
               "-subj", "/CN=weak.test", "-days", "90", "-addext", "basicConstraints=critical,CA:FALSE"});
    // The subject has an organisation but no CN, for checking how a summary shows a missing common
    // name.
    w.OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               "nocn.key", "-out", "nocn.pem", "-subj", "/O=No Name", "-days", "90"});
    // Reading starts only after the commands above have written their files.
    f->root = CertOf(w.Read("root.pem"));
    f->inter = CertOf(w.Read("inter.pem"));
    f->leaf = CertOf(w.Read("leaf.pem"));
    f->plainSelf = CertOf(w.Read("plain.pem"));
    f->caSelf = CertOf(w.Read("ca.pem"));
    f->other = CertOf(w.Read("other.pem"));
    f->weakLeaf = CertOf(w.Read("weak.pem"));
    f->noCN = CertOf(w.Read("nocn.pem"));
    f->leafKey = keyOf(w, "leaf.key");
    f->plainSelfKey = keyOf(w, "plain.key");
    f->caSelfKey = keyOf(w, "ca.key");
    f->weakKey = keyOf(w, "weak.key");
    return f;
  }();
  return *f;
}

// Keeps order and duplicates, so a case pins the sequence of findings and can expect the same id
// twice.
std::vector<std::string> ids(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.ID);
  return out;
}

// One row of the judgement table. Rows are filled by position, so the order of these fields
// matters to every row below.
struct Case {
  std::string name;
  // A function rather than a value, because the rows are built when the tests are registered, and
  // the certificates should not be generated until a test runs.
  std::function<Material(const Files&)> material;
  Purpose purpose = kPurposeServer;
  // False passes a null pool, meaning no trust store, rather than an empty one.
  bool trustRoot = false;
  // Takes the fixture because the certificates are made during the run, so a moment near their
  // limits can only be worked out from their own dates.
  std::function<base::Time(const Files&)> at = nullptr;  // default: now
  std::vector<std::string> blocks;
  std::vector<std::string> warnings;
  std::string status;
  // Counts intermediates only: leaf, intermediate and root give 1, and a self-signed certificate
  // gives 0.
  size_t chain = 0;
  std::function<void(const Files&, const Checked&)> check = nullptr;
};

class Judge : public ::testing::TestWithParam<Case> {};

// Runs one row. The comparisons are EXPECTs, so one run shows every difference in ids, status and
// chain length.
TEST_P(Judge, Findings) {
  const auto& c = GetParam();
  const Files& f = files();
  std::vector<Cert> pool = {f.root};
  Checked got =
      CheckKept(c.material(f), c.purpose, c.trustRoot ? &pool : nullptr, c.at ? c.at(f) : base::Time::Now());
  EXPECT_EQ(ids(got.Blocks), c.blocks);
  EXPECT_EQ(ids(got.Warnings), c.warnings);
  EXPECT_EQ(got.ChainStatus, c.status);
  EXPECT_EQ(got.Chain.size(), c.chain);
  if (c.check) c.check(f, got);
}

// Leaving out the key gives an empty one, which is how the cases express material sent without a
// key.
Material mat(std::vector<Cert> certs, Key key = {}) {
  Material m;
  m.Certs = std::move(certs);
  m.Key = std::move(key);
  return m;
}

// The function at the end names each test after its row, so row names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Judge, Judge,
    ::testing::Values(
        Case{"chain_untrusted_root",
             [](const Files& f) {
               return mat({f.leaf, f.inter, f.root}, f.leafKey);
             },
             kPurposeServer,
             false,
             nullptr,
             {},
             {"untrusted-root"},
             "untrusted-root",
             1,
             [](const Files& f, const Checked& c) {
               // The root was sent too, yet the chain holds just the intermediate: neither the
               // leaf nor the root is listed.
               EXPECT_EQ(c.Chain[0], f.inter);
               EXPECT_EQ(c.Leaf, f.leaf);
               EXPECT_EQ(c.Warnings[0].Message,
                         "the chain ends at Test Root, which this machine does not trust; add it with "
                         "trust.add if it should");
             }},
        Case{"chain_trusted_root",
             [](const Files& f) {
               return mat({f.leaf, f.inter, f.root}, f.leafKey);
             },
             kPurposeServer,
             true,
             nullptr,
             {},
             {},
             "trusted",
             1},
        Case{"trusted_without_the_root_sent",
             [](const Files& f) {
               // The root is missing from the material, so the chain can only end at the copy in
               // the pool.
               return mat({f.leaf, f.inter}, f.leafKey);
             },
             kPurposeServer,
             true,
             nullptr,
             {},
             {},
             "trusted",
             1},
        Case{"leaf_alone",
             [](const Files& f) { return mat({f.leaf}, f.leafKey); },
             kPurposeServer,
             false,
             nullptr,
             {"chain-incomplete"},
             {},
             "incomplete",
             0,
             [](const Files&, const Checked& c) {
               // The text inside the parentheses is the verifier's own error, so only the wording
               // around it is compared.
               EXPECT_TRUE(
                   c.Blocks[0].Message.starts_with("the chain from leaf.test cannot be followed to a root ("))
                   << c.Blocks[0].Message;
               EXPECT_TRUE(c.Blocks[0].Message.ends_with("); send the intermediate certificates with it"));
             }},
        Case{"self_signed",
             [](const Files& f) { return mat({f.plainSelf}, f.plainSelfKey); },
             kPurposeServer,
             false,
             nullptr,
             {},
             {"self-signed"},
             "self-signed",
             0},
        Case{
            "self_signed_ca_by_req",
            [](const Files& f) { return mat({f.caSelf}, f.caSelfKey); },
            kPurposeServer,
            false,
            nullptr,
            {},
            {"self-signed-ca", "self-signed"},
            "self-signed",
            0,
            [](const Files&, const Checked& c) {
              EXPECT_EQ(
                  c.Warnings[0].Message,
                  "CN=made.by.req is self-signed and marked as a certificate authority, as openssl req -x509 "
                  "makes one; it can be served, and a client that trusts it would also trust anything its "
                  "key signs");
            }},
        Case{"root_and_intermediate_no_key",
             [](const Files& f) {
               // With no key to point at a certificate, the choice rests on the chain: the root
               // issued the intermediate, so the intermediate is the one meant, and it is then
               // blocked as an authority.
               return mat({f.root, f.inter});
             },
             kPurposeServer,
             false,
             nullptr,
             {"no-key", "is-ca"},
             {"untrusted-root"},
             "untrusted-root",
             0,
             [](const Files& f, const Checked& c) {
               EXPECT_EQ(c.Leaf, f.inter);
               EXPECT_EQ(c.Blocks[1].Message,
                         "CN=Test Intermediate,O=Test is a certificate authority, not a certificate to "
                         "serve; add it to the trust store with trust.add");
             }},
        Case{"two_unrelated_no_key",
             [](const Files& f) {
               // Two self-signed certificates, neither issued by the other, and no key to decide
               // between them. No leaf is chosen, so there is no chain status either.
               return mat({f.plainSelf, f.other});
             },
             kPurposeServer,
             false,
             nullptr,
             {"no-key", "which-certificate"},
             {},
             "",
             0,
             [](const Files&, const Checked& c) {
               EXPECT_EQ(
                   c.Blocks[1].Message,
                   "2 certificates could each be the one meant; send one certificate with its own chain");
             }},
        Case{"key_matches_none",
             [](const Files& f) {
               // The key belongs to a certificate that was not sent. The judgement ends there: no
               // leaf, no status and no chain warning, although the three certificates form a
               // chain.
               return mat({f.leaf, f.inter, f.root}, f.plainSelfKey);
             },
             kPurposeServer,
             false,
             nullptr,
             {"key-mismatch"},
             {},
             "",
             0,
             [](const Files&, const Checked& c) {
               EXPECT_EQ(c.Blocks[0].Message, "the private key belongs to none of the 3 certificates sent");
               EXPECT_FALSE(c.Leaf);
             }},
        Case{"purpose_capitalised",
             [](const Files& f) { return mat({f.leaf}, f.leafKey); },
             "Server",
             false,
             nullptr,
             {"bad-purpose"},
             {},
             "",
             0,
             [](const Files&, const Checked& c) {
               // Purposes are matched with case. The leaf sent alone would also give
               // chain-incomplete, so its absence shows that an unknown purpose ends the judgement
               // early.
               EXPECT_EQ(c.Blocks[0].Message,
                         "purpose \"Server\" is not one of server, client, server-and-client");
             }},
        Case{"no_certificate",
             [](const Files& f) { return mat({}, f.leafKey); },
             kPurposeServer,
             false,
             nullptr,
             {"no-certificate"},
             {},
             "",
             0},
        Case{"expires_in_29_days_23_hours",
             [](const Files& f) { return mat({f.plainSelf}, f.plainSelfKey); },
             kPurposeServer,
             false,
             [](const Files& f) { return NotAfter(f.plainSelf).Add(-std::chrono::hours(29 * 24 + 23)); },
             {},
             {"expires-soon", "self-signed"},
             "self-signed",
             0,
             [](const Files& f, const Checked& c) {
               // 29 * 24 + 23 is 719 hours, one short of 30 days. Whole days are counted
               // downwards, so the message says 29 and the warning for fewer than 30 days applies.
               EXPECT_EQ(c.Warnings[0].Message, "the certificate expires on " +
                                                    base::FormatRFC3339(NotAfter(f.plainSelf)) +
                                                    ", in 29 days");
             }},
        Case{"ended_an_hour_ago",
             [](const Files& f) { return mat({f.plainSelf}, f.plainSelfKey); },
             kPurposeServer,
             false,
             [](const Files& f) { return NotAfter(f.plainSelf).Add(std::chrono::hours(1)); },
             {"expired"},
             {"self-signed"},
             "self-signed",
             0,
             [](const Files& f, const Checked& c) {
               EXPECT_EQ(c.Blocks[0].Message,
                         "the certificate expired on " + base::FormatRFC3339(NotAfter(f.plainSelf)));
               // One hour past the end already counts as -1, not 0, so an expired certificate can
               // be told from one on its last day.
               EXPECT_EQ(Describe(f.plainSelf, NotAfter(f.plainSelf).Add(std::chrono::hours(1))).DaysLeft,
                         -1);
             }},
        Case{"not_yet_valid",
             [](const Files& f) { return mat({f.plainSelf}, f.plainSelfKey); },
             kPurposeServer,
             false,
             [](const Files& f) { return NotBefore(f.plainSelf).Add(-std::chrono::hours(1)); },
             {"not-yet-valid"},
             {"self-signed"},
             "self-signed",
             0},
        Case{"server_only_for_both",
             [](const Files& f) {
               // The dates, key and chain are fine and only the usage falls short. The chain is
               // still judged, so the untrusted-root warning and its one intermediate appear
               // beside the block.
               return mat({f.leaf, f.inter, f.root}, f.leafKey);
             },
             kPurposeServerAndClient,
             false,
             nullptr,
             {"wrong-purpose"},
             {"untrusted-root"},
             "untrusted-root",
             1,
             [](const Files&, const Checked& c) {
               EXPECT_EQ(c.Blocks[0].Message,
                         "the certificate's extended key usage does not allow server-and-client use");
             }},
        Case{"weak_key_listed_twice",
             [](const Files& f) { return mat({f.weakLeaf}, f.weakKey); },
             kPurposeServer,
             false,
             nullptr,
             {"weak-key", "weak-key"},
             {"self-signed"},
             "self-signed",
             0}),
    [](const auto& info) { return info.param.name; });

// Cuts at the first separator, because a subject holds more of them: "subject=CN=leaf.test" gives
// "CN=leaf.test". Without a separator, find returns npos, adding 1 wraps to 0, and the whole text
// is kept. Trailing line ends are dropped.
std::string after(const std::string& out, char sep) {
  std::string v = out.substr(out.find(sep) + 1);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// Uses openssl as an independent reading of the same files, so the expected values need not be
// written down for certificates that differ on every run.
TEST(Summary, AgreesWithOpenSSL) {
  const Files& f = files();
  for (const char* file : {"root.pem", "inter.pem", "leaf.pem", "nocn.pem"}) {
    Summary s = Describe(CertOf(f.w.Read(file)), base::Time::Now());
    EXPECT_EQ(s.Subject,
              after(f.w.OpenSSL({"x509", "-noout", "-subject", "-nameopt", "RFC2253", "-in", file}), '='))
        << file;
    EXPECT_EQ(s.Issuer,
              after(f.w.OpenSSL({"x509", "-noout", "-issuer", "-nameopt", "RFC2253", "-in", file}), '='));
    std::string serial = after(f.w.OpenSSL({"x509", "-noout", "-serial", "-in", file}), '=');
    // openssl prints whole bytes, so a serial may begin with a zero, as in 0A3F; the summary is
    // expected to give A3F.
    EXPECT_EQ(s.Serial, serial.substr(serial.find_first_not_of('0')));
    EXPECT_EQ(s.SHA256, after(f.w.OpenSSL({"x509", "-noout", "-fingerprint", "-sha256", "-in", file}), '='));
    EXPECT_EQ(s.Signature, "ECDSA-SHA256");
    EXPECT_EQ(s.KeyType, "ECDSA P-256");
  }
  Summary leaf = Describe(f.leaf, base::Time::Now());
  // The DNS name comes before the address, both in one list.
  EXPECT_EQ(leaf.Names, (std::vector<std::string>{"leaf.test", "192.0.2.7"}));
  EXPECT_EQ(leaf.CommonName, "leaf.test");
  EXPECT_FALSE(leaf.IsCA);
  EXPECT_FALSE(leaf.SelfSigned);
  Summary root = Describe(f.root, base::Time::Now());
  EXPECT_TRUE(root.IsCA);
  EXPECT_TRUE(root.SelfSigned);

  Summary noName = Describe(f.noCN, base::Time::Now());
  EXPECT_EQ(noName.CommonName, "");
  auto json = jsonio::Encode(noName);
  ASSERT_TRUE(json.ok());
  // An empty name is still written, and an empty list becomes [] rather than null, so a reader of
  // the JSON finds both fields in every summary.
  EXPECT_NE(json->find("\"common_name\":\"\",\"names\":[],"), std::string::npos) << *json;
  EXPECT_TRUE(json->starts_with("{\"subject\":\"O=No Name\"")) << *json;
}

// An entry counts as an address only if it parses as a plain one. "1.2.3" has too few parts and
// "fe80::1%eth0" carries a zone, so both stay among the DNS names, while the IPv4-mapped address
// is written in its IPv4 form.
TEST(Summary, SplitNamesAndAddressText) {
  SplitNames s = splitNames(
      {"host.example", "192.0.2.1", "2001:db8::1", "::ffff:198.51.100.2", "1.2.3", "fe80::1%eth0"});
  EXPECT_EQ(s.DNS, (std::vector<std::string>{"host.example", "1.2.3", "fe80::1%eth0"}));
  std::vector<std::string> text;
  for (const auto& ip : s.IPs) text.push_back(IPText(ip));
  EXPECT_EQ(text, (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "198.51.100.2"}));

  struct Case {
    std::string in, want;
  };
  // The longest run of zero groups becomes "::", and the first one wins a tie, so
  // 2001:db8:0:0:1:0:0:1 shortens at the left. A single zero group is left as 0, as the last row
  // shows.
  for (const auto& c : {Case{"::", "::"}, Case{"::1", "::1"}, Case{"1::", "1::"},
                        Case{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                        Case{"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
                        Case{"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"}}) {
    SplitNames one = splitNames({c.in});
    // Stops here if the text was not taken as an address, since the next line reads the first
    // element.
    ASSERT_EQ(one.IPs.size(), 1u) << c.in;
    EXPECT_EQ(IPText(one.IPs[0]), c.want) << c.in;
  }
}

TEST(Summary, DaysLeftRoundsDown) {
  const Cert& c = files().plainSelf;
  const base::Time end = NotAfter(c);
  struct Case {
    // How long before the end the count is taken; a negative value lies after the end.
    std::chrono::nanoseconds before;
    int64_t want;
  };
  // Rounding is towards the past, not towards zero: 23 hours left is 0 days, one second over is
  // -1, and 25 hours over, about -1.04 days, is -2.
  for (const auto& k :
       {Case{std::chrono::hours(24), 1}, Case{std::chrono::hours(23), 0}, Case{std::chrono::seconds(0), 0},
        Case{-std::chrono::seconds(1), -1}, Case{-std::chrono::hours(25), -2}}) {
    EXPECT_EQ(DaysLeft(c, end.Add(-k.before)), k.want) << k.before.count();
  }
}

}  // namespace
}  // namespace pki
