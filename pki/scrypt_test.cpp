/*
 * Checks Scrypt in two ways and then its refusals. Published vectors pin exact 64-byte keys, and a
 * second set of parameters is compared with what the openssl command prints for the same inputs.
 * Both compare hex text, so the hex helper has to match the case and separators of each source.
 */
#include "pki/scrypt.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "pki/testing/workdir.h"

namespace pki {
namespace {

// Upper-case digits with sep between bytes but not at the ends: bytes 0A FF with ":" give "0A:FF".
// The cast to uint8_t keeps bytes from 0x80 up from being formatted as negative numbers.
std::string hex(std::string_view b, const char* sep = "") {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += sep;
    out += fmt::format("{:02X}", static_cast<uint8_t>(b[i]));
  }
  return out;
}

struct Vector {
  std::string name, password, salt;
  uint64_t N;
  uint32_t r, p;
  // 128 upper-case digits without separators, for the 64 bytes asked for.
  std::string want;
};

class RFCVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(RFCVectors, Match) {
  const auto& v = GetParam();
  auto key = Scrypt(v.password, v.salt, v.N, v.r, v.p, 64);
  // An ASSERT, so that a failed derivation ends the test before key->view() is reached.
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(hex(key->view()), v.want);
}

// RFC 7914, section 12.
INSTANTIATE_TEST_SUITE_P(Scrypt, RFCVectors,
                         ::testing::Values(Vector{"empty", "", "", 16, 1, 1,
                                                  "77D6576238657B203B19CA42C18A0497F16B4844E3074AE8DFDFFA3FED"
                                                  "E21442FCD0069DED0948F8326A753A0FC81F17E8D3E0"
                                                  "FB2E0D3628CF35E20C38D18906"},
                                           Vector{"password", "password", "NaCl", 1024, 8, 16,
                                                  "FDBABE1C9D3472007856E7190D01E9FE7C6AD7CBC8237830E77376634B"
                                                  "3731622EAF30D92E22A3886FF109279D9830DAC727AF"
                                                  "B94A83EE6D8360CBDFA2CC0640"},
                                           Vector{"pleaseletmein", "pleaseletmein", "SodiumChloride", 16384,
                                                  8, 1,
                                                  "7023BDCB3AFD7348461C06CD81FD38EBFDA8FBBA904F8E3EA9B543F654"
                                                  "5DA1F2D5432955613F0FCF62D49705242A9AF9E61E85"
                                                  "DC0D651E40DFCF017B45575887"}),
                         [](const auto& info) { return info.param.name; });

struct Params {
  std::string name;
  uint64_t N;
  uint32_t r, p;
};

class AgainstOpenSSL : public ::testing::TestWithParam<Params> {};

// OpenSSL's own scrypt, where it accepts the parameters, gives the same key.
TEST_P(AgainstOpenSSL, SameKey) {
  const auto& c = GetParam();
  testing::Workdir w;
  // Password, salt, length and cost have to stay equal to those in the Scrypt call below. The
  // output ends in a line break, which is trimmed before comparing.
  std::string out = w.OpenSSL({"kdf", "-keylen", "48", "-kdfopt", "pass:correct horse", "-kdfopt",
                               "salt:pepper", "-kdfopt", fmt::format("n:{}", c.N), "-kdfopt",
                               fmt::format("r:{}", c.r), "-kdfopt", fmt::format("p:{}", c.p), "SCRYPT"});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  auto key = Scrypt("correct horse", "pepper", c.N, c.r, c.p, 48);
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(hex(key->view(), ":"), out);
}

// N = 2 runs each roMix loop just once; p = 4 and p = 2 run several lanes over the same table; r =
// 2 and r = 16 exercise the reordering in blockMix, which with r = 1 changes nothing.
INSTANTIATE_TEST_SUITE_P(Scrypt, AgainstOpenSSL,
                         ::testing::Values(Params{"N2", 2, 1, 1}, Params{"N1024r1p4", 1024, 1, 4},
                                           Params{"N32768r2p1", 32768, 2, 1},
                                           Params{"N4096r16p2", 4096, 16, 2}),
                         [](const auto& info) { return info.param.name; });

TEST(Scrypt, RefusesBadN) {
  // 0 and 1 fail the lower bound; 3 and 1000 fail the power-of-two test, as 3 & 2 is 2 and 1000 &
  // 999 is 992.
  for (uint64_t n : {0, 1, 3, 1000}) {
    EXPECT_FALSE(Scrypt("x", "y", n, 1, 1, 32).ok()) << n;
  }
}

}  // namespace
}  // namespace pki
