/*
 * Pins the spelling NormalSerial gives a serial, with an empty result for refused text, and the
 * table of revocation reasons through ReasonNames and reasonCode.
 */
#include <string>

#include <gtest/gtest.h>

#include "pki/revocation/lists.h"

namespace revocation {
namespace {

struct SerialCase {
  std::string name;
  std::string text;
  std::string want;  // empty: refused
};

class Serials : public ::testing::TestWithParam<SerialCase> {};

TEST_P(Serials, Normal) { EXPECT_EQ(NormalSerial(GetParam().text), GetParam().want); }

// The three cases around 64 digits fix what the limit counts: the 0x prefix is free, a leading
// zero is not. The unicode case needs trimming that knows U+00A0 and U+3000, not just ASCII
// blanks. A sign or inner space refuses the whole text instead of being skipped as colons are.
INSTANTIATE_TEST_SUITE_P(
    Revocation, Serials,
    ::testing::Values(SerialCase{"colons_prefix_spaces", " 0x0a:1B ", "A1B"},
                      SerialCase{"lower_case_pairs", "de:ad:be:ef", "DEADBEEF"},
                      SerialCase{"leading_zeros", "000001", "1"},
                      SerialCase{"unicode_space_around", "\u00a07F\u3000", "7F"},
                      SerialCase{"digits_64", std::string(64, 'f'), std::string(64, 'F')},
                      SerialCase{"digits_65_zero_first", "0" + std::string(64, 'F'), ""},
                      SerialCase{"digits_64_after_prefix", "0x" + std::string(64, '1'), std::string(64, '1')},
                      SerialCase{"zero", "0", ""}, SerialCase{"zeros", "0x0000", ""},
                      SerialCase{"negative", "-5", ""}, SerialCase{"plus_sign", "+5", ""},
                      SerialCase{"beyond_f", "1G", ""}, SerialCase{"hex_then_junk", "AB-CD", ""},
                      SerialCase{"inner_space", "AB CD", ""}, SerialCase{"empty", "", ""},
                      SerialCase{"prefix_only", "0x", ""}, SerialCase{"prefix_twice", "0x0x1", ""},
                      SerialCase{"colons_only", ":::", ""}),
    [](const auto& info) { return info.param.name; });

TEST(Reasons, NamesInCodeOrder) {
  EXPECT_EQ(ReasonNames(),
            (std::vector<std::string>{"unspecified", "keyCompromise", "affiliationChanged", "superseded",
                                      "cessationOfOperation", "privilegeWithdrawn"}));
  EXPECT_EQ(reasonCode("keyCompromise"), 1);
  EXPECT_EQ(reasonCode("privilegeWithdrawn"), 9);
  // A genuine RFC 5280 reason, but not in the table, so it gets the same -1 as an unknown name.
  EXPECT_EQ(reasonCode("certificateHold"), -1);
  // Differs from an offered name by its first letter's case alone.
  EXPECT_EQ(reasonCode("KeyCompromise"), -1);
}

}  // namespace
}  // namespace revocation
