/*
 * Checks how strictly a DER element header is read, and that integers and object identifiers
 * survive a round trip. The table feeds Next one byte string at a time and compares only success
 * or failure; the other test encodes a value, decodes it and compares.
 */
#include "pki/der.h"

#include <gtest/gtest.h>

namespace pki::der {
namespace {

struct Case {
  std::string name;
  std::string bytes;
  bool ok;
};

class Elements : public ::testing::TestWithParam<Case> {};

TEST_P(Elements, StrictDER) {
  std::string_view in = GetParam().bytes;
  auto e = Next(in);
  EXPECT_EQ(e.ok(), GetParam().ok) << (e.ok() ? "" : e.error().Text());
}

// In long_form, 0x81 0x80 means one length byte holding 128, the smallest length that needs the
// long form; runs_past_end claims 5 bytes where 2 follow.
INSTANTIATE_TEST_SUITE_P(
    DER, Elements,
    ::testing::Values(Case{"short_form", std::string("\x04\x01x", 3), true},
                      Case{"long_form", "\x04\x81\x80" + std::string(128, 'x'), true},
                      Case{"indefinite", std::string("\x30\x80\x00\x00", 4), false},
                      Case{"long_form_for_short", std::string("\x04\x81\x01x", 4), false},
                      Case{"leading_zero_length", "\x04\x82\x00\x80" + std::string(128, 'x'), false},
                      Case{"runs_past_end", std::string("\x04\x05xx", 4), false},
                      Case{"high_tag", std::string("\x9f\x1f\x00", 3), true},
                      Case{"high_tag_not_minimal", std::string("\x9f\x05\x00", 3), false},
                      Case{"empty", "", false}),
    [](const auto& info) { return info.param.name; });

TEST(DER, IntegersAndIdentifiers) {
  for (int64_t v : {int64_t{0}, int64_t{127}, int64_t{128}, int64_t{-1}, int64_t{-129}, int64_t{2000001},
                    INT64_MAX, INT64_MIN}) {
    std::string enc = EncodeInt(v);
    std::string_view in = enc;
    int64_t back = 0;
    ASSERT_FALSE(ReadInt(in, &back)) << v;
    EXPECT_EQ(back, v);
  }
  // The bytes 00 05 are the number 5 with a needless leading zero; DER allows only the shortest
  // form, so Int refuses them.
  Element padded{kInteger, kInteger, {}, std::string_view("\x00\x05", 2)};
  EXPECT_FALSE(Int(padded).ok());

  // In 2.999.3 the first two arcs are encoded together as 2 * 40 + 999 = 1079, which takes more
  // than one byte.
  for (const char* oid :
       {"1.2.840.113549.1.5.13", "2.16.840.1.101.3.4.1.42", "1.3.6.1.4.1.11591.4.11", "2.999.3"}) {
    std::string enc = EncodeOID(oid);
    std::string_view in = enc;
    auto e = Expect(in, kOID);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*OID(*e), oid);
  }
}

}  // namespace
}  // namespace pki::der
