/*
 * Checks writing bytes as hex, reading a single digit, reading hex back and decoding percent
 * escapes. The two decoders run from tables whose rows pair an input with an optional result,
 * where nullopt means the input must be refused. A percent row also names a reader, which rulesOf
 * turns into the rules handed to PercentDecode.
 */
#include "internal/base/hex.h"

#include <optional>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Hex, CaseAndSeparator) {
  // The length is passed because the first byte is NUL; built from the pointer alone, the string
  // would be empty.
  const std::string bytes("\x00\x0f\xa0\xff", 4);
  EXPECT_EQ(Hex(bytes), "000fa0ff");
  EXPECT_EQ(Hex(bytes, HexCase::kUpper), "000FA0FF");
  // The separator stands between bytes only: four bytes take three colons, and the single byte and
  // the empty text below take none.
  EXPECT_EQ(Hex(bytes, HexCase::kUpper, ':'), "00:0F:A0:FF");
  EXPECT_EQ(Hex("", HexCase::kLower, ':'), "");
  EXPECT_EQ(Hex("\x7f", HexCase::kLower, ':'), "7f");
}

TEST(HexDigit, EveryByte) {
  // The counter is an int because a char cannot reach 256, so the loop would not end.
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 0x80 up arrive as negative values, and those must give -1
    // too.
    char c = static_cast<char>(b);
    int want = -1;
    // The three ranges do not overlap, so at most one assigns: 'b' gives 98 - 97 + 10 = 11.
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(HexDigit(c), want) << "byte " << b;
  }
}

// ---- Unhex -------------------------------------------------------------------

struct UnhexCase {
  std::string name;
  std::string text;
  // The one letter case accepted; nullopt takes both, even mixed in one text.
  std::optional<HexCase> only;
  // nullopt means refused, which differs from an empty string: that is a successful read of no
  // bytes.
  std::optional<std::string> want;
};

class UnhexTest : public testing::TestWithParam<UnhexCase> {};

TEST_P(UnhexTest, Reads) {
  const auto& c = GetParam();
  EXPECT_EQ(Unhex(c.text, c.only), c.want);
  // What it reads, Hex writes back in the case it was read in.
  if (c.want && c.only) {
    // Rows without a fixed case are left out, since a mixed text such as "00fFa0" cannot come back
    // from a single case.
    EXPECT_EQ(Hex(*c.want, *c.only), c.text);
  }
}

// Each refused row has one cause: "abc" holds only digits but is odd in length, while "+1" and "a
// b " are even and fail on a character that is no digit.
INSTANTIATE_TEST_SUITE_P(
    Hex, UnhexTest,
    testing::Values(UnhexCase{"empty", "", std::nullopt, std::string()},
                    UnhexCase{"either_case", "00fFa0", std::nullopt, std::string("\x00\xff\xa0", 3)},
                    UnhexCase{"lower_only", "00ffa0", HexCase::kLower, std::string("\x00\xff\xa0", 3)},
                    UnhexCase{"lower_only_refuses_capital", "00fFa0", HexCase::kLower, std::nullopt},
                    UnhexCase{"upper_only", "00FFA0", HexCase::kUpper, std::string("\x00\xff\xa0", 3)},
                    UnhexCase{"upper_only_refuses_small", "00Ffa0", HexCase::kUpper, std::nullopt},
                    UnhexCase{"odd_length", "abc", std::nullopt, std::nullopt},
                    UnhexCase{"not_a_digit", "zz", std::nullopt, std::nullopt},
                    UnhexCase{"sign", "+1", std::nullopt, std::nullopt},
                    UnhexCase{"blank", "a b ", std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<UnhexCase>& info) { return info.param.name; });

// ---- PercentDecode -------------------------------------------------------------

// The readers of the program's URLs, each with the rules it reads by.
bool hostByte(char c, bool escaped) {
  // An escape may stand only for a non-ASCII byte or for the percent sign: %C3 passes, %41 does
  // not. Without the cast, a signed char holding 0xC3 would be negative and fail the comparison.
  if (escaped) return static_cast<unsigned char>(c) >= 0x80 || c == '%';
  return c != ' ' && c != '/';
}

enum class Reader { kPlain, kPath, kQuery, kHost };

PercentRules rulesOf(Reader r) {
  switch (r) {
    case Reader::kPath:
      // A kept escape stays exactly as written, the case of its digits included, so "%2f" is not
      // turned into "%2F".
      return PercentRules{.keepEscaped = "/"};
    case Reader::kQuery:
      return PercentRules{.plusIsBlank = true};
    case Reader::kHost:
      return PercentRules{.accept = hostByte};
    case Reader::kPlain:
      break;
  }
  return PercentRules{};
}

struct PercentCase {
  std::string name;
  Reader reader;
  std::string in;
  std::optional<std::string> want;  // nullopt: refused
};

class PercentTest : public testing::TestWithParam<PercentCase> {};

TEST_P(PercentTest, Decodes) {
  const auto& c = GetParam();
  // Starts filled so that a decoder which appends to out, rather than replacing it, fails the
  // comparison.
  std::string out = "left over";
  bool ok = PercentDecode(c.in, out, rulesOf(c.reader));
  // Ends the test on a mismatch, so the dereference below never meets an absent want. What a
  // refused input leaves in out is not checked.
  ASSERT_EQ(ok, c.want.has_value());
  if (ok) {
    EXPECT_EQ(out, *c.want);
  }
}

// The query row "a+b%2B" gives "a b+": only a plus written as such becomes a blank, not one that
// comes out of an escape.
INSTANTIATE_TEST_SUITE_P(
    Hex, PercentTest,
    testing::Values(PercentCase{"plain_nothing_escaped", Reader::kPlain, "/a/b", "/a/b"},
                    PercentCase{"plain_either_case", Reader::kPlain, "%41%6a%6A", "Ajj"},
                    PercentCase{"plain_plus_is_itself", Reader::kPlain, "a+b", "a+b"},
                    PercentCase{"plain_escaped_slash_decoded", Reader::kPlain, "a%2Fb", "a/b"},
                    PercentCase{"plain_nul", Reader::kPlain, "%00", std::string(1, '\0')},
                    PercentCase{"plain_escape_at_end", Reader::kPlain, "ab%41", "abA"},
                    PercentCase{"plain_cut_escape", Reader::kPlain, "ab%4", std::nullopt},
                    PercentCase{"plain_lone_percent", Reader::kPlain, "%", std::nullopt},
                    PercentCase{"plain_bad_digit", Reader::kPlain, "%4g", std::nullopt},
                    PercentCase{"plain_signed_digit", Reader::kPlain, "%+1", std::nullopt},
                    PercentCase{"path_escaped_slash_kept", Reader::kPath, "/a%2fb%2F", "/a%2fb%2F"},
                    PercentCase{"path_other_escapes_decoded", Reader::kPath, "/%7Euser%20x", "/~user x"},
                    PercentCase{"path_plus_is_itself", Reader::kPath, "/a+b", "/a+b"},
                    PercentCase{"path_bad_escape", Reader::kPath, "/a%zz", std::nullopt},
                    PercentCase{"query_plus_is_blank", Reader::kQuery, "a+b%2B", "a b+"},
                    PercentCase{"query_bad_escape", Reader::kQuery, "a=%", std::nullopt},
                    PercentCase{"host_non_ascii_escape", Reader::kHost, "caf%C3%A9", "caf\xC3\xA9"},
                    PercentCase{"host_escaped_percent", Reader::kHost, "fe80%25eth0", "fe80%eth0"},
                    PercentCase{"host_escaped_ascii_refused", Reader::kHost, "a%41", std::nullopt},
                    PercentCase{"host_refused_byte", Reader::kHost, "a b", std::nullopt},
                    PercentCase{"host_plus_is_itself", Reader::kHost, "a+b", "a+b"}),
    [](const testing::TestParamInfo<PercentCase>& info) { return info.param.name; });

}  // namespace
}  // namespace base
