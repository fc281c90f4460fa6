// The cost bound of a whole PKCS#12 file. The hostile files are built here
// from their DER with made-up ciphertext: the refusal must come before any
// part is decrypted, so nothing in them needs to be real, and building
// them derives no key.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pki/checks.h"
#include "pki/der.h"
#include "pki/fixture_test.h"
#include "pki/material.h"
#include "pki/pkcs8.h"

namespace pki {
namespace {

using testing::CertOf;
using testing::Workdir;

constexpr std::string_view kData = "1.2.840.113549.1.7.1";
constexpr std::string_view kEncryptedData = "1.2.840.113549.1.7.6";
constexpr std::string_view kPBEWithSHAAnd3DES = "1.2.840.113549.1.12.1.3";
constexpr std::string_view kSHA1 = "1.3.14.3.2.26";

// An encrypted SafeContents whose PKCS#12 PBE states iterations, holding
// bytes that decrypt to nothing.
std::string encryptedPart(int64_t iterations) {
  std::string alg = der::Wrap(der::kSequence, der::EncodeOID(kPBEWithSHAAnd3DES) +
                                                  der::Wrap(der::kSequence, der::EncodeOctets("saltsalt") +
                                                                                der::EncodeInt(iterations)));
  std::string content = der::Wrap(der::kSequence, der::EncodeOID(kData) + alg +
                                                      der::Wrap(0x80, std::string(16, 'x')));  // [0] IMPLICIT
  std::string encryptedData = der::Wrap(der::kSequence, der::EncodeInt(0) + content);
  return der::Wrap(der::kSequence, der::EncodeOID(kEncryptedData) + der::Wrap(der::kContext0, encryptedData));
}

// A PFX of the parts, with a SHA-1 MAC of the given count (a MAC no
// password opens) or none.
std::string pfx(const std::vector<int64_t>& parts, std::optional<int64_t> macIterations) {
  std::string all;
  for (int64_t n : parts) all += encryptedPart(n);
  std::string authSafe =
      der::Wrap(der::kSequence, der::EncodeOID(kData) +
                                    der::Wrap(der::kContext0, der::EncodeOctets(der::Wrap(der::kSequence, all))));
  std::string mac;
  if (macIterations) {
    std::string digest = der::Wrap(der::kSequence, der::Wrap(der::kSequence, der::EncodeOID(kSHA1) +
                                                                                 der::Wrap(der::kNull, "")) +
                                                       der::EncodeOctets(std::string(20, '\0')));
    mac = der::Wrap(der::kSequence, digest + der::EncodeOctets("macsaltx") + der::EncodeInt(*macIterations));
  }
  return der::Wrap(der::kSequence, der::EncodeInt(3) + authSafe + mac);
}

struct BudgetCase {
  std::string name;
  std::vector<int64_t> parts;
  std::optional<int64_t> mac;
  std::string want;  // the whole refusal
};

std::string inAll(int64_t n) {
  return "this PKCS#12 file asks for " + std::to_string(n) +
         " iterations in all to derive its keys; at most 6000000 are accepted for one file, so export it again "
         "with fewer (openssl pkcs12 -export -iter 2048)";
}

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class PKCS12Budget : public ::testing::TestWithParam<BudgetCase> {};

// Every refusal below comes before a key is derived: a derivation would
// first meet the made-up MAC or ciphertext and answer that the password
// does not open the file.
TEST_P(PKCS12Budget, CountsTheWholeFileBeforeDeriving) {
  const BudgetCase& c = GetParam();
  auto m = Decode("pkcs12", pfx(c.parts, c.mac), "pw");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    PKCS12, PKCS12Budget,
    ::testing::ValuesIn(std::vector<BudgetCase>{
        // 60 parts of 142 bytes, each within the bound for one.
        {"sixty_parts_at_the_cap", std::vector<int64_t>(60, 2000000), std::nullopt, inAll(120000000)},
        {"mac_and_three_parts", {2000000, 2000000, 2000000}, 2000000, inAll(8000000)},
        {"one_past_the_sum", {2000000, 2000000, 1}, 2000000, inAll(6000001)},
        // A count below one costs one, and never makes room for more.
        {"negative_counts_make_no_room", {2000000, 2000000, 2000000, -3000000}, std::nullopt, inAll(6000001)},
        {"zero_counts_make_no_room", {2000000, 2000000, 2000000, 0}, std::nullopt, inAll(6000001)},
        // Exactly the sum is read: the MAC at one iteration is the first
        // derivation and finds the password wrong.
        {"exactly_the_sum", {2000000, 2000000, 1999999}, 1, "the password does not open this PKCS#12 file"},
        // One part past the bound for one is named as such.
        {"one_part_past_its_cap", {1, 2000001}, 1,
         "this PKCS#12 file asks for 2000001 iterations to derive its keys; at most 2000000 are accepted, so "
         "export it again with fewer (openssl pkcs12 -export -iter 2048)"},
    }),
    [](const auto& info) { return info.param.name; });

// What openssl writes at the highest count accepted (a MAC, the
// certificates' part and the key's bag, each at the bound for one) is read.
TEST(PKCS12, OpenSSLExportAtTheBoundIsRead) {
  Workdir w;
  testing::MakeChain(w);
  w.OpenSSL({"pkcs12", "-export", "-iter", "2000000", "-in", "leaf.pem", "-inkey", "leaf.key", "-certfile",
             "inter.pem", "-passout", "pass:pw", "-out", "slow.p12"});
  auto m = Decode("pkcs12", w.Read("slow.p12"), "pw");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  ASSERT_EQ(m->Certs.size(), 2u);
  EXPECT_EQ(m->Certs[0], CertOf(w.Read("leaf.pem")));
  EXPECT_TRUE(KeyMatches(m->Certs[0], m->Key));
}

}  // namespace
}  // namespace pki
