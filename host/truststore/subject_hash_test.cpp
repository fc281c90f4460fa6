/*
 * Checks SubjectHash against the openssl command, against itself on pairs of names, and against
 * exact error texts. Subjects are raw DER, built by nesting Attr in RDN in Name, so a test
 * controls the string type, the attribute order and even the mistakes. The parameterized test
 * wraps each name in a certificate because the command reads certificates; the other two hand the
 * bytes straight to SubjectHash.
 */
#include <gtest/gtest.h>

#include "host/truststore/cert.h"
#include "host/truststore/testing/certs.h"
#include "internal/base/text.h"

namespace truststore {
namespace {

using testing::Attr;
using testing::Name;
using testing::RDN;

// Universal ASN.1 tag numbers. All are below 31, so Attr can write each as a single identifier
// byte.
constexpr int kUTF8 = 12, kNumeric = 18, kPrintable = 19, kT61 = 20, kIA5 = 22, kUniversal = 28, kBMP = 30;

// BMPString content is big-endian, so the high byte goes first on any host: U+00DC becomes 00 dc.
std::string utf16be(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xff);
  }
  return out;
}

std::string cn(int tag, std::string_view v) { return RDN({Attr(NID_commonName, tag, v)}); }
std::string org(int tag, std::string_view v) { return RDN({Attr(NID_organizationName, tag, v)}); }

struct HashCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string subject;
};

class SubjectHashMatchesOpenSSL : public ::testing::TestWithParam<HashCase> {};

// Every name here is put into a real certificate and hashed by the openssl
// command: a copy named by our hash is where its hashed-directory lookup
// goes.
TEST_P(SubjectHashMatchesOpenSSL, SameAsTheCommand) {
  const auto& c = GetParam();
  testsupport::TempDir dir;
  testing::Shape shape;
  // The "empty" case still passes two bytes, 30 00, so Make does not fall back to its default
  // subject.
  shape.subject = c.subject;
  auto made = testing::Make(shape);
  dir.Write("c.pem", made.pem);
  auto [code, out] = testing::OpenSSL({"x509", "-noout", "-subject_hash", "-in", dir.Sub("c.pem")});
  ASSERT_EQ(code, 0) << out;
  auto ours = SubjectHash(made.cert.RawSubject());
  ASSERT_TRUE(ours.ok()) << ours.error().Text();
  EXPECT_EQ(*ours, std::string(base::TrimSpace(out)));
}

// The multi_valued cases hold the same attributes in opposite order, which RDN keeps. The
// universal value needs its explicit length 8 because it contains zero bytes, and the non-breaking
// space is split from "b" because the hex escape would otherwise swallow that letter.
INSTANTIATE_TEST_SUITE_P(
    Names, SubjectHashMatchesOpenSSL,
    ::testing::Values(
        HashCase{"plain", Name({org(kUTF8, "Quorvane Test"), cn(kUTF8, "Test CA")})},
        HashCase{"printable", Name({cn(kPrintable, "Example Root")})},
        HashCase{"case_and_spacing", Name({cn(kUTF8, "  EXAMPLE \t\t Root\n CA  ")})},
        HashCase{"ia5_email", Name({RDN({Attr(NID_pkcs9_emailAddress, kIA5, "Admin@Example.COM")})})},
        HashCase{"domain_components", Name({RDN({Attr(NID_domainComponent, kIA5, "COM")}),
                                            RDN({Attr(NID_domainComponent, kIA5, "Example")})})},
        HashCase{"multi_valued",
                 Name({RDN({Attr(NID_commonName, kUTF8, "b"), Attr(NID_organizationName, kUTF8, "A")})})},
        HashCase{"multi_valued_reversed",
                 Name({RDN({Attr(NID_organizationName, kUTF8, "A"), Attr(NID_commonName, kUTF8, "b")})})},
        HashCase{"bmp", Name({cn(kBMP, utf16be(u"\u00dcn\u00efc\u00f6de Root"))})},
        HashCase{"t61_latin1", Name({cn(kT61, "Caf\xe9 ROOT")})},
        HashCase{"printable_high_bytes", Name({cn(kPrintable, "Caf\xe9 ROOT")})},
        HashCase{"ia5_high_bytes", Name({RDN({Attr(NID_pkcs9_emailAddress, kIA5, "R\xf6ot@Example")})})},
        HashCase{"universal", Name({cn(kUniversal, std::string("\0\0\0A\0\0\0b", 8))})},
        HashCase{"numeric_kept_as_is", Name({RDN({Attr(NID_serialNumber, kNumeric, "0042")})})},
        HashCase{"non_ascii_case_kept", Name({cn(kUTF8, "\xc3\x84rger Root")})},
        HashCase{"non_breaking_space_kept", Name({cn(kUTF8,
                                                     "a\xc2\xa0"
                                                     "b")})},
        HashCase{"long_value", Name({cn(kUTF8, std::string(300, 'X'))})}, HashCase{"empty", Name({})}),
    [](const auto& info) { return info.param.name; });

// The hash takes the first four digest bytes in little-endian order, so da 39 a3 ee prints as
// eea339da in the last check.
TEST(SubjectHash, FoldsWhatReadersFold) {
  struct Pair {
    std::string a, b;
    // False rows catch folding that goes too far: c3 84 and c3 a4 differ only in non-ASCII case,
    // and a NumericString must not match a PrintableString of the same text.
    bool same;
  };
  std::vector<Pair> pairs = {
      {Name({cn(kPrintable, "Root")}), Name({cn(kUTF8, "Root")}), true},
      {Name({cn(kUTF8, "ROOT ca")}), Name({cn(kUTF8, "root CA")}), true},
      {Name({cn(kUTF8, "  root   ca ")}), Name({cn(kUTF8, "root ca")}), true},
      {Name({cn(kT61, "Caf\xe9")}), Name({cn(kUTF8, "caf\xc3\xa9")}), true},
      {Name({RDN({Attr(NID_commonName, kUTF8, "x"), Attr(NID_organizationName, kUTF8, "y")})}),
       Name({RDN({Attr(NID_organizationName, kUTF8, "y"), Attr(NID_commonName, kUTF8, "x")})}), true},
      {Name({cn(kUTF8, "\xc3\x84")}), Name({cn(kUTF8, "\xc3\xa4")}), false},
      {Name({RDN({Attr(NID_serialNumber, kNumeric, "1")})}),
       Name({RDN({Attr(NID_serialNumber, kPrintable, "1")})}), false},
  };
  for (const auto& p : pairs) {
    auto a = SubjectHash(p.a);
    auto b = SubjectHash(p.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a == *b, p.same) << *a << " " << *b;
  }
  // An empty Name hashes nothing at all: SHA-1 of no bytes begins da39a3ee.
  EXPECT_EQ(*SubjectHash(Name({})), "eea339da");
}

TEST(SubjectHash, RefusesMalformedNames) {
  struct Case {
    std::string der;
    std::string want;
  };
  // In order: 3 bytes do not divide into 2-byte units, 6 do not divide into 4-byte units, an
  // attribute sits in a SEQUENCE (30) instead of a SET (31), one byte follows a complete Name, and
  // a header promises 5 bytes where 2 follow.
  std::vector<Case> cases = {
      {Name({cn(kBMP, "abc")}), "subject: a BMPString of odd length"},
      {Name({cn(kUniversal, "abcdef")}), "subject: a UniversalString of bad length"},
      {Name({"\x30" + std::string(1, static_cast<char>(Attr(NID_commonName, kUTF8, "x").size())) +
             Attr(NID_commonName, kUTF8, "x")}),
       "subject: a relative name is not a SET"},
      {Name({cn(kUTF8, "x")}) + std::string(1, '\0'), "subject: trailing data"},
      {std::string("\x30\x05\x31\x03", 4), "subject: asn1: data truncated"},
  };
  for (const auto& c : cases) {
    auto got = SubjectHash(c.der);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace truststore
