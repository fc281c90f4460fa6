/*
 * Exercises the checking, planning and signing of masters' intermediates against a real authority
 * built in a work directory. The fixture creates that authority before each of its tests and has
 * the openssl program make the requests, so keys and signatures come from outside the code under
 * test. Refusals are checked by ID and mostly by exact text, leaving the crypto library's own
 * wording open. Signed certificates are handed back to openssl, which judges the chain
 * independently.
 */
#include "pki/master.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "pki/summary.h"
#include "pki/testing/workdir.h"

namespace pki {
namespace {

using testing::Workdir;

constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDay = std::chrono::hours(24);

// The refusal's id, or "" when err is no refusal (or absent).
std::string refusalID(const base::Error& err) {
  const auto* r = err.As<MasterRefusal>();
  // Each refusal looked at here also has its Reason compared with the error's text, so a test that
  // asks for the ID checks their agreement as well. A mismatch is recorded and the ID is still
  // returned.
  if (r != nullptr) {
    EXPECT_EQ(r->Reason, err.Text());
  }
  return r != nullptr ? r->ID : "";
}

// An authority made now in w, and a request made by openssl req -new.
class Master : public ::testing::Test {
 protected:
  // The authority is made at the fixture's now, so tests can work out expected dates from the same
  // instant. googletest skips the test body after a fatal failure in SetUp, so authority is filled
  // whenever a body runs.
  void SetUp() override {
    base::Made made;
    auto a = Create(dir, "box.example", {}, now, made);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    authority = *a;
  }

  // A request for a new key of the given openssl -newkey spec; the key goes
  // to <name>.key.
  std::string request(const std::string& name, const std::vector<std::string>& newkey,
                      const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"req",  "-new",        "-nodes", "-keyout",    name + ".key",
                                     "-out", name + ".csr", "-subj",  "/CN=" + name};
    args.insert(args.end(), newkey.begin(), newkey.end());
    args.insert(args.end(), extra.begin(), extra.end());
    w.OpenSSL(args);
    return w.Read(name + ".csr");
  }
  std::string p256(const std::string& name = "m") {
    return request(name, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }

  Workdir w;
  // Members are initialised in the order they are declared, so w must stay above dir, whose
  // initialiser calls into it.
  std::string dir = w.Sub("pki/authority");
  base::Time now = base::Time::Now();
  Authority authority;
};

struct NameCase {
  std::string name;
  std::string value;
  std::string want;  // "" when accepted
};

class MasterNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(MasterNames, Rule) {
  base::Error err = CheckMasterName(GetParam().value);
  EXPECT_EQ(err.Text(), GetParam().want);
  EXPECT_EQ(refusalID(err), GetParam().want.empty() ? "" : "bad-master");
}

// Lengths 63 and 64 sit on either side of the limit. Each refused value breaks a single rule, so
// its text shows which check caught it.
INSTANTIATE_TEST_SUITE_P(
    Master, MasterNames,
    ::testing::Values(
        NameCase{"letter_digit", "a1", ""}, NameCase{"inner_hyphen", "fleet-1", ""},
        NameCase{"len63", std::string(63, 'm'), ""},
        NameCase{"empty", "", "master: a name of 1 to 63 characters is needed (0 were sent)"},
        NameCase{"len64", std::string(64, 'm'),
                 "master: a name of 1 to 63 characters is needed (64 were sent)"},
        NameCase{"underscore", "a_b", "master: \"a_b\" is not a host name; only letters, digits and '-'"},
        NameCase{"dot", "a.b", "master: \"a.b\" is not a host name; only letters, digits and '-'"},
        NameCase{"leading_hyphen", "-ab", "master: \"-ab\" starts or ends with '-'"},
        NameCase{"trailing_hyphen", "ab-", "master: \"ab-\" starts or ends with '-'"}),
    [](const auto& info) { return info.param.name; });

// The key decides, not the digest: the p256_sha1 request is self-signed with SHA-1 and still
// accepted, since only its key goes into the certificate. The RSA, Ed25519 and P-521 requests pass
// the signature check and are then refused for their kind of key.
TEST_F(Master, RequestKeys) {
  struct Case {
    std::string name;
    std::vector<std::string> newkey;
    std::vector<std::string> extra;
    std::string key;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"p256", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, {}, ""},
      {"p384", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"}, {}, ""},
      {"p256_sha1", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}, {"-sha1"}, ""},
      {"rsa", {"-newkey", "rsa:2048"}, {}, "RSA 2048"},
      {"ed25519", {"-newkey", "ed25519"}, {}, "Ed25519"},
      {"p521", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521"}, {}, "ECDSA P-521"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pem = request(c.name, c.newkey, c.extra);
    auto got = SignMasterIntermediate(dir, {.Name = "m1", .CSRPEM = pem, .Now = now});
    if (c.key.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      // An accepted certificate is checked in two ways: openssl verifies its chain up to root.crt,
      // and KeyMatches shows that it was issued for the key in the request.
      w.Write(c.name + ".crt", CertPEM({got->first}));
      w.OpenSSL({"verify", "-CAfile", dir + "/root.crt", c.name + ".crt"});
      EXPECT_TRUE(KeyMatches(got->first, got->second.Request.PublicKey()));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(),
                "csr_pem: the request's key is " + c.key + "; a master's key must be ECDSA P-256 or P-384");
      EXPECT_EQ(refusalID(got.error()), "bad-csr");
    }
  }
}

// Checks the certificate's fields, then what it can sign. Two chains are built with the master's
// key: root, master, sub, leaf, which must fail, and root, master, leaf, which must pass.
TEST_F(Master, SignedCertificate) {
  auto got = SignMasterIntermediate(dir, {.Name = "fleet-1", .CSRPEM = p256(), .Now = now});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const Cert& c = got->first;
  EXPECT_EQ(CommonName(c), "Quorvane fleet master fleet-1");
  EXPECT_EQ(SubjectOf(c).Organization, SubjectOf(authority.Root).Organization);
  EXPECT_EQ(SubjectOf(c).OrganizationalUnit, std::vector<std::string>{"master"});
  // Certificate times hold whole seconds, so the expected ones are cut to seconds too; comparing
  // with now directly would fail whenever it has a fraction.
  EXPECT_EQ(NotBefore(c), base::Time::FromUnix(now.Add(-kHour).sec));
  EXPECT_EQ(NotAfter(c), base::Time::FromUnix(now.Add(1825 * kDay).sec));
  EXPECT_TRUE(IsCA(c));
  w.Write("master.crt", CertPEM({c}));
  const std::string text = w.OpenSSL({"x509", "-in", "master.crt", "-noout", "-text"});
  EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Certificate Sign, CRL Sign"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos)
      << text;

  // What the master signs as a CA does not verify: path length 0.
  w.Write("sub.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  w.Write("leaf.ext", "basicConstraints=critical,CA:FALSE\nsubjectAltName=DNS:leaf.test\n");
  w.OpenSSL({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "sub.key", "-out", "sub.csr", "-subj", "/CN=sub"});
  w.OpenSSL({"x509", "-req", "-in", "sub.csr", "-CA", "master.crt", "-CAkey", "m.key", "-CAcreateserial",
             "-days", "30", "-extfile", "sub.ext", "-out", "sub.crt"});
  w.OpenSSL({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             "leaf.key", "-out", "leaf.csr", "-subj", "/CN=leaf.test"});
  w.OpenSSL({"x509", "-req", "-in", "leaf.csr", "-CA", "sub.crt", "-CAkey", "sub.key", "-CAcreateserial",
             "-days", "30", "-extfile", "leaf.ext", "-out", "leaf.crt"});
  // Both CA certificates are offered as untrusted so that openssl can build the whole chain from
  // leaf to root. Without sub.crt it would stop at a missing issuer and not reach the path length
  // check.
  w.Write("between.pem", w.Read("master.crt") + w.Read("sub.crt"));
  int code = 0;
  const std::string out =
      w.OpenSSLCode({"verify", "-CAfile", dir + "/root.crt", "-untrusted", "between.pem", "leaf.crt"}, &code);
  EXPECT_NE(code, 0);
  EXPECT_NE(out.find("path length constraint exceeded"), std::string::npos) << out;
  // An end-entity certificate the master signs does verify.
  w.OpenSSL({"x509", "-req", "-in", "leaf.csr", "-CA", "master.crt", "-CAkey", "m.key", "-CAcreateserial",
             "-days", "30", "-extfile", "leaf.ext", "-out", "direct.crt"});
  w.OpenSSL({"verify", "-CAfile", dir + "/root.crt", "-untrusted", "master.crt", "direct.crt"});
}

// Moves the clock and not the root: Now is set a number of days before the root's end, so one
// authority and one request serve all the cases.
TEST_F(Master, RootValidityLeft) {
  const base::Time rootEnd = NotAfter(authority.Root);
  const std::string pem = p256();
  struct Case {
    std::string name;
    base::Time at;
    std::string refusal;  // "" when planned
    base::Time notAfter;
  };
  // At 29 days left the plan is refused, as 29 is below 30. At 400 days a term of 1825 would
  // outlast the root, so the end is the root's own. At 7000 the full term fits and ends 5175 days
  // before the root does.
  const std::vector<Case> cases = {
      {"ends_in_29_days", rootEnd.Add(-29 * kDay), "root-ending", {}},
      {"ends_in_400_days", rootEnd.Add(-400 * kDay), "", rootEnd},
      {"ends_in_7000_days", rootEnd.Add(-7000 * kDay), "", rootEnd.Add(-7000 * kDay).Add(1825 * kDay)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanMasterIntermediate(dir, {.Name = "m1", .CSRPEM = pem, .Now = c.at});
    if (!c.refusal.empty()) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(refusalID(plan.error()), c.refusal);
      EXPECT_EQ(plan.error().Text(), "the installation's root ends on " + base::FormatRFC3339(rootEnd) +
                                         ", within 30 days; a master's intermediate is not signed from a "
                                         "root about to end");
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().Text();
    EXPECT_EQ(plan->NotAfter, c.notAfter);
    EXPECT_EQ(plan->Now, c.at);
    EXPECT_EQ(plan->Root, authority.Root);
  }
}

TEST_F(Master, RequestText) {
  const std::string pem = p256();
  std::string tampered = pem;
  {
    // One bit of the signature's last byte flipped.
    w.OpenSSL({"req", "-in", "m.csr", "-outform", "DER", "-out", "m.der"});
    std::string bytes = w.Read("m.der");
    // A request ends with its signature, so this change leaves the DER structure readable and lets
    // the text get as far as the signature check. Damage further forward could fail in decoding
    // instead.
    bytes[bytes.size() - 1] ^= 0x01;
    tampered = EncodePEM("CERTIFICATE REQUEST", bytes);
  }
  const std::string cert = w.Read("pki/authority/root.crt");
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the refusal's text, "" when accepted
  };
  // The two length cases pad the same request with whitespace to 16385 and 16384 bytes. Such
  // padding is otherwise ignored, so the refusal shows that the size is measured on the raw text,
  // before anything is trimmed.
  const std::vector<Case> cases = {
      {"surrounding_space", "\n  \n" + pem + "\n\t\n", ""},
      {"too_long", pem + std::string(16385 - pem.size(), ' '),
       "csr_pem: 16385 bytes is more than 16384; a certificate request is far smaller"},
      {"exactly_the_limit", pem + std::string(16384 - pem.size(), '\n'), ""},
      {"empty", "", "csr_pem: no PEM block; send the request as PEM text"},
      {"certificate", cert, "csr_pem: a \"CERTIFICATE\" block is not a certificate request"},
      {"headers",
       "-----BEGIN CERTIFICATE REQUEST-----\nProc-Type: 4,ENCRYPTED\n\n" + pem.substr(pem.find('\n') + 1),
       "csr_pem: the PEM block has headers; a certificate request has none"},
      {"second_block", pem + pem,
       "csr_pem: something follows the request; send one request and nothing else"},
      {"trailing_text", pem + "thanks\n",
       "csr_pem: something follows the request; send one request and nothing else"},
      {"not_pkcs10", EncodePEM("CERTIFICATE REQUEST", "\x30\x03\x02\x01\x01"),
       "csr_pem: not a certificate request: "},
      {"tampered", tampered, "csr_pem: the request's signature does not verify: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMasterCSR(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(refusalID(got.error()), "bad-csr");
    // The two parser sentences end with the library's own reason.
    if (c.want.back() == ' ') {
      // A want that ends in a space is only a prefix. The size check below makes sure that some
      // reason follows it, without tying the test to OpenSSL's wording.
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
      EXPECT_GT(got.error().Text().size(), c.want.size());
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// The second request has a bad name and unreadable text, yet gets the same refusal as the good
// one. That shows the order of the checks, which a good request alone could not.
TEST_F(Master, RootKeyIsAskedFirst) {
  ASSERT_EQ(::unlink((dir + "/root.key").c_str()), 0);
  const std::string want =
      "the root key is not on this machine; bring root.key back to " + dir +
      " (mode 0600) to sign a master's intermediate -- it signs only intermediates -- and take it off again "
      "afterwards";
  for (const auto& req :
       {MasterRequest{.Name = "m1", .CSRPEM = p256()}, MasterRequest{.Name = "bad_name", .CSRPEM = "junk"}}) {
    auto got = PlanMasterIntermediate(dir, req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(refusalID(got.error()), "root-key-absent");
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST_F(Master, RootKeyBetweenPlanAndSigning) {
  const std::string pem = p256();
  // Gone: the refusal the plan gives.
  const std::string key = w.Read("pki/authority/root.key");
  ASSERT_EQ(::unlink((dir + "/root.key").c_str()), 0);
  // The plan already finds the key missing, so this refusal comes from there. The ENOENT branch in
  // SignMasterIntermediate is reached only when the file goes after the plan has been made.
  auto gone = SignMasterIntermediate(dir, {.Name = "m1", .CSRPEM = pem});
  EXPECT_EQ(refusalID(gone.error()), "root-key-absent");
  // Another key: Open already refuses it, so the plan reports the authority
  // as unusable; signing never reaches it.
  w.Write("pki/authority/root.key", w.Read("m.key"), 0600);
  // m.key belongs to the request made above: a readable key, but not the one root.crt was made
  // for.
  auto other = SignMasterIntermediate(dir, {.Name = "m1", .CSRPEM = pem});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(refusalID(other.error()), "no-authority");
  EXPECT_EQ(other.error().Text(),
            "the authority in " + dir + " is inconsistent: root.key does not belong to root.crt");
  w.Write("pki/authority/root.key", key, 0600);
  EXPECT_TRUE(SignMasterIntermediate(dir, {.Name = "m1", .CSRPEM = pem}).ok());
}

// Uses TEST and not the fixture, because SetUp would create the authority that has to be absent
// here. The request text "x" is never parsed, since opening the authority fails first.
TEST(MasterAuthority, Missing) {
  Workdir w;
  const std::string dir = w.Sub("pki/authority");
  auto got = PlanMasterIntermediate(dir, {.Name = "m1", .CSRPEM = "x"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(refusalID(got.error()), "no-authority");
  EXPECT_EQ(
      got.error().Text(),
      "this installation has no certificate authority yet; cert.authority_ensure makes one, and only its "
      "root signs a master's intermediate");
  // Not a plain error: only the refusal's type tells it apart.
  EXPECT_EQ(base::Error::New("x").As<MasterRefusal>(), nullptr);
}

}  // namespace
}  // namespace pki
