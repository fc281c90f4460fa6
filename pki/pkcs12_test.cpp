// The cost bound of a whole PKCS#12 file. The hostile files are built from
// their DER with made-up ciphertext (testing::CostlyPKCS12): the refusal
// must come before any part is decrypted, so nothing in them needs to be
// real, and building them derives no key.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pki/checks.h"
#include "pki/material.h"
#include "pki/pkcs8.h"
#include "pki/testing/keys.h"
#include "pki/testing/workdir.h"

namespace pki {
namespace {

using testing::CertOf;
using testing::Workdir;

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
  auto m = Decode("pkcs12", testing::CostlyPKCS12(c.parts, c.mac), "pw");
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
