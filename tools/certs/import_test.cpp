// cert.import: material from the openssl command in each encoding, and
// the plan's blockers in the order the plan finds them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/rcd/names.h"
#include "internal/base/base64.h"
#include "internal/fsutil/files.h"
#include "pki/checks.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::Fixture;
using testing::str;

// The mask keeps the setuid, setgid and sticky bits beside the permissions, so comparing with 0700
// also asserts that none of them is set. A failed stat is reported without ending the test.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string b64(const std::string& bytes) { return base::EncodeBase64(bytes); }

// A root and a server leaf from openssl req, and the leaf in each encoding.
void makeWithOpenSSL(const Fixture& f) {
  // With set -e the script stops at the first command that fails, so later files are not made from
  // missing ones. The leaf gets 20 days, which puts it inside the 30-day window of the
  // expires-soon warning. The PKCS#12 and both PKCS#7 files carry the root as well, leaf.der holds
  // the leaf alone, and one password protects both leaf.p12 and leaf.enc.key.
  f.sh(R"(set -e
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj /CN=Imported-Root -days 30 -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr \
  -subj /CN=site.test 2>/dev/null
printf 'extendedKeyUsage=serverAuth\nsubjectAltName=DNS:site.test\n' > ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 20 -extfile ext -out leaf.pem 2>/dev/null
openssl x509 -in leaf.pem -outform der -out leaf.der
openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile ca.pem -passout pass:import-secret -out leaf.p12
openssl crl2pkcs7 -nocrl -certfile leaf.pem -certfile ca.pem -out leaf.p7b
openssl crl2pkcs7 -nocrl -certfile leaf.pem -certfile ca.pem -outform der -out leaf.p7b.der
openssl pkcs8 -topk8 -v2 aes-256-cbc -in leaf.key -passout pass:import-secret -out leaf.enc.key
)");
}

// The arguments are a function because gtest builds the parameters before a test body runs; the
// files they read exist only once makeWithOpenSSL has run in that test's fixture.
struct EncodingCase {
  std::string name;
  std::function<boost::json::object(const Fixture&)> args;
};

class ImportEncodings : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(ImportEncodings, KeepsTheCertificateWithItsKey) {
  Fixture f;
  makeWithOpenSSL(f);
  // Trusted here, the root is found for a lone DER certificate as well.
  auto trusted = f.call("trust.add", argsText({{"name", "imported-root"}, {"pem", f.sh("cat ca.pem")}}));
  ASSERT_TRUE(trusted.ok()) << trusted.error().Text();
  // Drops whatever the setup journalled, so that the count of one below is about cert.import
  // alone.
  f.journal.clear();
  boost::json::object args = GetParam().args(f);
  args["name"] = "site";
  args["purpose"] = "server";
  auto r = f.call("cert.import", argsText(args));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(str(r->at("certificate").at("name")), "site");
  EXPECT_EQ(str(r->at("certificate").at("chain_status")), "trusted");
  EXPECT_EQ(str(r->at("certificate").at("source")), "import");
  std::vector<std::string> warnings;
  for (const auto& w : r->at("warnings").as_array()) warnings.push_back(str(w.at("id")));
  // The whole list is compared, so a warning from the judgement of the material or from the
  // writing of the entry would fail here too.
  EXPECT_EQ(warnings, (std::vector<std::string>{"expires-soon"})) << "it ends within 30 days";

  const std::string dir = f.cd.store.path("site");
  // The directory is closed to group and others, so the 0644 files inside it can be reached only
  // by its owner and root.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/key.pem"), 0600u);
  for (const char* file : {"cert.pem", "chain.pem", "fullchain.pem", "meta.json"}) {
    EXPECT_EQ(modeOf(dir + "/" + file), 0644u) << file;
  }
  // Both halves are read back through the store, so the match below is between what was written,
  // not what was sent.
  auto key = f.cd.store.Key("site");
  auto entry = f.cd.store.Get("site");
  ASSERT_TRUE(key.ok() && entry.ok());
  EXPECT_TRUE(pki::KeyMatches(entry->Leaf, *key));
  EXPECT_TRUE(entry->Chain.empty()) << "the root sent along is not kept in the chain";
  // openssl prints a label, an equals sign and the digest; cut keeps the digest and tr drops the
  // newline. The journal line is compared byte for byte, so pki::Fingerprint has to give the same
  // upper-case, colon-separated form.
  std::string fp = f.sh("openssl x509 -in leaf.pem -noout -fingerprint -sha256 | cut -d= -f2 | tr -d '\\n'");
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_EQ(f.journal[0],
            R"(host: certificates: tool=cert.import target="site" by="unidentified" outcome=done sha256=)" +
                fp + R"( detail="")");
}

// The last argument turns each case's name into part of the test's name, which gtest requires to
// be unique and made of letters, digits and underscores; hence der_with_encrypted_key and not a
// phrase with blanks.
INSTANTIATE_TEST_SUITE_P(
    Openssl, ImportEncodings,
    ::testing::Values(
        EncodingCase{"pem",
                     [](const Fixture& f) {
                       return boost::json::object{{"pem", f.sh("cat leaf.pem ca.pem leaf.key")}};
                     }},
        EncodingCase{"pkcs12",
                     [](const Fixture& f) {
                       return boost::json::object{{"pkcs12", b64(f.sh("cat leaf.p12"))},
                                                  {"password", "import-secret"}};
                     }},
        EncodingCase{"der_with_encrypted_key",
                     [](const Fixture& f) {
                       // No trimming happens on the der path: unbase64 itself skips the line
                       // breaks. The certificate is decoded without the password, which withKey
                       // then uses to open key_pem.
                       return boost::json::object{
                           {"der", f.sh("openssl base64 -in leaf.der")},  // wrapped at 64 characters
                           {"key_pem", f.sh("cat leaf.enc.key")},
                           {"password", "import-secret"}};
                     }},
        EncodingCase{
            "pkcs7_pem",
            [](const Fixture& f) {
              // The text contains "-----BEGIN", so keylessMaterial hands it to pki::Decode as it
              // is, with no base64 step. The key was made with -nodes, so no password goes along.
              return boost::json::object{{"pkcs7", f.sh("cat leaf.p7b")}, {"key_pem", f.sh("cat leaf.key")}};
            }},
        EncodingCase{"pkcs7_base64",
                     [](const Fixture& f) {
                       // The leading blanks would be refused by unbase64; they pass because
                       // keylessMaterial trims the text first. Blanks inside the text would still
                       // be refused.
                       return boost::json::object{{"pkcs7", "\n  " + b64(f.sh("cat leaf.p7b.der")) + "\n"},
                                                  {"key_pem", f.sh("cat leaf.key")}};
                     }}),
    [](const auto& info) { return info.param.name; });

struct PlanCase {
  std::string name;
  std::function<boost::json::object(const Fixture&)> args;
  // A message of "*" leaves the wording unchecked, and only the id is compared.
  std::string id, message;  // the first blocker
};

class ImportPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ImportPlan, RefusesWithTheFirstBlocker) {
  const PlanCase& c = GetParam();
  Fixture f;
  f.keep("taken");
  f.journal.clear();
  boost::json::object args{{"name", "fresh"}, {"purpose", "server"}};
  // The case's own arguments overwrite the defaults, so a case can replace the name or blank the
  // purpose; one that sets neither is planned as "fresh" for a server.
  for (const auto& [k, v] : c.args(f)) args[k] = v;
  auto r = f.call("cert.import", argsText(args));
  ASSERT_FALSE(r.ok());
  const rcd::Refusal* refusal = rcd::AsRefusal(r.error());
  ASSERT_NE(refusal, nullptr) << r.error().Text();
  EXPECT_EQ(refusal->ID, c.id);
  if (c.message != "*") {
    EXPECT_EQ(refusal->Reason, c.message);
  }
  ASSERT_EQ(f.journal.size(), 1u);
  // importCert refuses before it takes the authority lock when the plan has a blocker, and that
  // path leaves exactly one journal line.
  EXPECT_NE(f.journal[0].find("outcome=refused detail=\"refused: "), std::string::npos) << f.journal[0];
  EXPECT_FALSE(f.cd.store.Get("fresh").ok());
}

// The first blocker depends on the plan's order: the name is checked, then the material is read,
// then pki::CheckKept judges it. A case for a later step therefore needs everything before it to
// pass, which is why the key and chain cases use a free name and readable PEM.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportPlan,
    ::testing::Values(
        PlanCase{"nothing_sent", [](const Fixture&) { return boost::json::object{}; }, "unreadable",
                 "send exactly one of pem, der, pkcs12 and pkcs7 (0 were sent)"},
        PlanCase{"two_sent",
                 [](const Fixture& f) {
                   // The count is taken before anything is decoded: pem and der each add 1, giving
                   // the 2 in the message.
                   return boost::json::object{{"pem", f.bundle()}, {"der", b64(f.leaf.DER())}};
                 },
                 "unreadable", "send exactly one of pem, der, pkcs12 and pkcs7 (2 were sent)"},
        PlanCase{"key_pem_with_pem",
                 [](const Fixture& f) {
                   return boost::json::object{{"pem", f.bundle()}, {"key_pem", f.leaf.KeyPEM()}};
                 },
                 "unreadable", "key_pem goes with der or pkcs7; pem and pkcs12 carry their own key"},
        PlanCase{"password_without_key",
                 [](const Fixture& f) {
                   // The der has to decode, since withKey looks at the password only after
                   // keylessMaterial has succeeded.
                   return boost::json::object{{"der", b64(f.leaf.DER())}, {"password", "x"}};
                 },
                 "unreadable", "password opens a PKCS#12 file or an encrypted key, and neither was sent"},
        PlanCase{"key_pem_with_a_certificate",
                 [](const Fixture& f) {
                   // The text decodes as PEM and does hold a key; it is refused because a
                   // certificate came out beside it.
                   return boost::json::object{{"der", b64(f.leaf.DER())},
                                              {"key_pem", f.leaf.KeyPEM() + f.leaf.PEM()}};
                 },
                 "unreadable", "key_pem: send one private key and nothing else"},
        PlanCase{"bad_byte_after_a_line_break",
                 [](const Fixture&) {
                   // The line break is skipped but still counted: four letters take 0 to 3, the
                   // break 4, two letters 5 and 6, and the hyphen is at 7.
                   return boost::json::object{{"der", "AAAA\nAA-A"}};
                 },
                 "unreadable", "der: not base64: illegal base64 data at input byte 7"},
        PlanCase{"blank_in_base64",
                 [](const Fixture&) {
                   // The blank at index 4 is found by unbase64's own loop, before any decoding, so
                   // the password is never used.
                   return boost::json::object{{"pkcs12", "AAAA AAAA"}, {"password", "x"}};
                 },
                 "unreadable", "pkcs12: not base64: illegal base64 data at input byte 4"},
        PlanCase{
            "reserved_name_with_perfect_material",
            [](const Fixture& f) {
              // The bundle is complete, so that only the name can be at fault.
              return boost::json::object{{"name", "quorvane-web"}, {"pem", f.bundle()}};
            },
            "reserved-name",
            "names starting quorvane- are the ones this installation's authority keeps for its own services; "
            "choose another"},
        PlanCase{
            "bad_name",
            [](const Fixture& f) {
              return boost::json::object{{"name", "Web"}, {"pem", f.bundle()}};
            },
            "bad-name",
            R"(name: "Web" is not a name; use at most 63 lower-case letters, digits, dot, underscore and hyphen, starting with a letter or digit)"},
        PlanCase{"taken",
                 [](const Fixture& f) {
                   return boost::json::object{{"name", "taken"}, {"pem", f.bundle()}};
                 },
                 "exists",
                 "a certificate named taken is kept already; delete it first or choose another name"},
        PlanCase{"no_purpose",
                 [](const Fixture& f) {
                   // The empty string replaces the default "server". The purpose is judged with
                   // the material, so a readable bundle must go along for this blocker to be
                   // reached.
                   return boost::json::object{{"purpose", ""}, {"pem", f.bundle()}};
                 },
                 "bad-purpose", R"(purpose "" is not one of server, client, server-and-client)"},
        PlanCase{"key_of_another",
                 [](const Fixture& f) {
                   // The leaf and the intermediate are the 2 certificates of the message, and the
                   // key sent is the root's, which fits neither.
                   return boost::json::object{{"pem", f.leaf.PEM() + f.inter.PEM() + f.ca.KeyPEM()}};
                 },
                 "key-mismatch", "the private key belongs to none of the 2 certificates sent"},
        PlanCase{"an_authority",
                 [](const Fixture& f) {
                   // The intermediate comes with its own key, so the pair matches and the refusal
                   // is for being an authority.
                   return boost::json::object{{"pem", f.inter.PEM() + f.inter.KeyPEM()}};
                 },
                 "is-ca",
                 "CN=Test Intermediate is a certificate authority, not a certificate to serve; add it to the "
                 "trust store with trust.add"},
        PlanCase{"chain_missing",
                 [](const Fixture& f) {
                   // The leaf and its key match, but no intermediate is sent with them.
                   return boost::json::object{{"pem", f.leaf.PEM() + f.leaf.KeyPEM()}};
                 },
                 "chain-incomplete", "*"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tools::certs
