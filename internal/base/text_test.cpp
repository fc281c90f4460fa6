/*
 * Checks the text helpers against literal expected output. Where many inputs share one check, each
 * is a row in a struct holding a name, an input and the wanted result; a TEST_P body reads its row
 * through GetParam, and caseName turns the row's name into the test's name. Plain TEST bodies
 * cover sweeps over code points, negative checks and short lists that need no table. The tests
 * share nothing but constants, so they can run alone or in any order, and a new case is usually
 * one more row.
 */
#include "internal/base/text.h"

#include <cctype>
#include <climits>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace base {
namespace {

// GoogleTest accepts only ASCII letters, digits and underscores in a parameterized test's name, so
// every other byte becomes '_'. Names that differ only in such bytes collide: "a-b" and "a b" both
// give "a_b".
std::string safeName(std::string name) {
  for (char& c : name) {
    // The cast matters because isalnum is undefined for negative values other than EOF, and a
    // plain char holding a byte of 0x80 or more may be negative.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Works for any row type with a name member, and is passed as the last argument of
// INSTANTIATE_TEST_SUITE_P. Names must stay distinct within a suite after safeName, because
// GoogleTest rejects duplicates.
template <class C>
std::string caseName(const testing::TestParamInfo<C>& info) {
  return safeName(info.param.name);
}

// ---- LowerASCII and EqualFoldASCII ------------------------------------------

struct FoldCase {
  std::string name;
  std::string in;
  // Serves twice: as the output wanted from LowerASCII and as the other operand of EqualFoldASCII.
  std::string lowered;
};

class FoldTest : public testing::TestWithParam<FoldCase> {};

TEST_P(FoldTest, LowersASCIILettersAlone) {
  EXPECT_EQ(LowerASCII(GetParam().in), GetParam().lowered);
  // Comparing each input with its own lowered form ties the two functions together: a byte folded
  // by one but not by the other fails here.
  EXPECT_TRUE(EqualFoldASCII(GetParam().in, GetParam().lowered));
}

// The alphabet row puts '@', '[', '`' and '{' next to the letters because they are the direct
// neighbours of A, Z, a and z, so a range check that is off by one changes one of them. The nul
// row gives its length, as a string built from the bare literal would end at the nul.
INSTANTIATE_TEST_SUITE_P(
    Text, FoldTest,
    testing::Values(FoldCase{"empty", "", ""}, FoldCase{"capitals", "HMAC-SHA256.", "hmac-sha256."},
                    FoldCase{"edges_of_the_alphabet", "@AZ[`az{", "@az[`az{"},
                    // Other alphabets keep their case: Latin-1's capitals,
                    // the Kelvin sign and the dotted capital I stay as sent.
                    FoldCase{"latin1_byte_kept", "\xC9T\xC9", "\xC9t\xC9"},
                    FoldCase{"kelvin_sign_kept", "\u212A", "\u212A"},
                    FoldCase{"dotted_capital_i_kept", "\u0130X", "\u0130x"},
                    FoldCase{"nul_kept", std::string("A\0B", 3), std::string("a\0b", 3)}),
    caseName<FoldCase>);

// Each pair is one that a looser comparison would accept. Unicode folding maps the Kelvin sign to
// k, 0xC9 and 0xE9 are the two cases of one Latin-1 letter, and '@' (0x40) and '`' (0x60) differ
// only in the bit that separates 'A' from 'a'. The last pair shows that a common prefix is not
// enough.
TEST(EqualFoldASCII, OnlyASCIILettersFold) {
  EXPECT_FALSE(EqualFoldASCII("k", "\u212A"));
  EXPECT_FALSE(EqualFoldASCII("\xC9", "\xE9"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));
  EXPECT_FALSE(EqualFoldASCII("ab", "abc"));
}

// ---- Quote -----------------------------------------------------------------

struct QuoteCase {
  std::string name;
  std::string in;
  std::string want;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

// The comparison is on bytes, so the surrounding quotes and the lower-case hex digits are part of
// what is checked.
TEST_P(QuoteTest, MatchesGoldenLiteral) { EXPECT_EQ(Quote(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Text, QuoteTest,
    testing::Values(QuoteCase{"empty", "", R"("")"}, QuoteCase{"ascii", "host.ping 1", R"("host.ping 1")"},
                    QuoteCase{"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
                    QuoteCase{"single_quote_kept", "it's", R"("it's")"},
                    QuoteCase{"short_escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                    QuoteCase{"other_controls_as_hex", std::string("\x00\x1b\x1f", 3), R"("\x00\x1b\x1f")"},
                    QuoteCase{"del", "\x7f", R"("\x7f")"},
                    QuoteCase{"printable_non_ascii", "caf\u00e9 \u65e5\u672c \U0001F600",
                              "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
                    QuoteCase{"combining_mark_kept", "e\u0301", "\"e\u0301\""},
                    QuoteCase{"no_break_space", "a\u00a0b", R"("a\u00a0b")"},
                    QuoteCase{"next_line_c1", "\u0085", R"("\u0085")"},
                    QuoteCase{"soft_hyphen", "\u00ad", R"("\u00ad")"},
                    QuoteCase{"line_separator", "\u2028", R"("\u2028")"},
                    QuoteCase{"ideographic_space", "\u3000", R"("\u3000")"},
                    QuoteCase{"byte_order_mark", "\ufeff", R"("\ufeff")"},
                    QuoteCase{"private_use", "\ue000", R"("\ue000")"},
                    QuoteCase{"astral_unprintable", "\U000E0001", R"("\U000e0001")"},
                    QuoteCase{"last_code_point", "\U0010FFFF", R"("\U0010ffff")"},
                    QuoteCase{"unassigned", "\u0378", R"("\u0378")"},
                    QuoteCase{"invalid_byte",
                              "a\xff"
                              "b",
                              R"("a\xffb")"},
                    QuoteCase{"truncated_sequence", "\xe6\x97", R"("\xe6\x97")"},
                    QuoteCase{"truncated_then_ascii",
                              "\xe6\x97"
                              "z",
                              R"("\xe6\x97z")"},
                    QuoteCase{"surrogate_encoded", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
                    QuoteCase{"overlong_nul", "\xc0\x80", R"("\xc0\x80")"},
                    QuoteCase{"past_max_rune", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                    QuoteCase{"stray_continuation", "\x80", R"("\x80")"},
                    // A well-formed U+FFFD is an ordinary symbol, not a broken byte.
                    QuoteCase{"encoded_replacement_char", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""}),
    caseName<QuoteCase>);

struct QuoteNCase {
  std::string name;
  std::string in;
  size_t n;
  std::string want;
};

class QuoteNTest : public testing::TestWithParam<QuoteNCase> {};

// The limit applies to characters of the input, not to the length of the output, which can be
// longer through escapes and always has the two quotes.
TEST_P(QuoteNTest, CutsByCharacters) { EXPECT_EQ(QuoteN(GetParam().in, GetParam().n), GetParam().want); }

// With n = 3, ff fe a b spends one count on each broken byte and the third on a, so b is dropped.
// With n = 2, two newlines come out as four visible characters. A cut leaves no ellipsis or other
// mark, so a shortened value looks like a complete one.
INSTANTIATE_TEST_SUITE_P(
    Text, QuoteNTest,
    testing::Values(QuoteNCase{"multibyte_kept_whole", "\u65e5\u672c\u8a9e", 2, "\"\u65e5\u672c\""},
                    QuoteNCase{"shorter_than_n", "abc", 40, R"("abc")"},
                    QuoteNCase{"zero", "abc", 0, R"("")"}, QuoteNCase{"exact", "abc", 3, R"("abc")"},
                    QuoteNCase{"invalid_bytes_count_one_each",
                               "\xff\xfe"
                               "ab",
                               3, R"("\xff\xfea")"},
                    QuoteNCase{"escape_does_not_count_extra", "\n\n\nx", 2, R"("\n\n")"}),
    caseName<QuoteNCase>);

struct QuoteRuneCase {
  std::string name;
  // A code point rather than text, so that rows can pass values with no valid UTF-8 form, such as
  // 0xD800 and 0x110000.
  char32_t in;
  std::string want;
};

class QuoteRuneTest : public testing::TestWithParam<QuoteRuneCase> {};

TEST_P(QuoteRuneTest, MatchesGoldenLiteral) { EXPECT_EQ(QuoteRune(GetParam().in), GetParam().want); }

// The quote rows mirror those of Quote: here ' takes the backslash and " stands bare. The
// surrogate and past_max rows want the same text as a genuine U+FFFD, so the output does not tell
// them apart.
INSTANTIATE_TEST_SUITE_P(Text, QuoteRuneTest,
                         testing::Values(QuoteRuneCase{"letter", U'a', "'a'"},
                                         QuoteRuneCase{"single_quote", U'\'', R"('\'')"},
                                         QuoteRuneCase{"double_quote_kept", U'"', R"('"')"},
                                         QuoteRuneCase{"backslash", U'\\', R"('\\')"},
                                         QuoteRuneCase{"newline", U'\n', R"('\n')"},
                                         QuoteRuneCase{"nul", 0, R"('\x00')"},
                                         QuoteRuneCase{"no_break_space", 0xA0, R"('\u00a0')"},
                                         QuoteRuneCase{"cjk", 0x65E5, "'\u65e5'"},
                                         QuoteRuneCase{"astral", 0xE0001, R"('\U000e0001')"},
                                         QuoteRuneCase{"replacement_char", 0xFFFD, "'\ufffd'"},
                                         QuoteRuneCase{"surrogate", 0xD800, "'\ufffd'"},
                                         QuoteRuneCase{"past_max", 0x110000, "'\ufffd'"}),
                         caseName<QuoteRuneCase>);

// Sweeps all 1,112,064 scalar values, which crosses each boundary between one-, two-, three- and
// four-byte encodings without naming them.
TEST(DecodeRune, RoundTripsEveryScalarValue) {
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    // Surrogates are left out because AppendUTF8 replaces them with U+FFFD, so they cannot come
    // back as themselves.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string s;
    AppendUTF8(s, r);
    auto [got, width] = DecodeRune(s, 0);
    // ASSERT rather than EXPECT ends the test at the first mismatch; a broken encoder would
    // otherwise report failures by the hundred thousand.
    ASSERT_EQ(got, r);
    // The string holds just this one character, so its size is the width the decoder must report.
    ASSERT_EQ(width, s.size());
  }
}

// The character alone cannot tell the end of the text from a malformed byte, as both give U+FFFD.
// The width can: 0 here, 1 for a bad byte, so a loop that advances by the width must check for the
// end itself.
TEST(DecodeRune, AtEndGivesZeroWidth) {
  EXPECT_EQ(DecodeRune("a", 1), (std::pair<char32_t, size_t>{kReplacementChar, 0}));
}

// Takes the last surrogate and the first value past the maximum. Writing both to one string also
// shows that the function appends and does not overwrite.
TEST(AppendUTF8, NonCharactersBecomeReplacement) {
  std::string s;
  AppendUTF8(s, 0xDFFF);
  AppendUTF8(s, 0x110000);
  EXPECT_EQ(s, "\ufffd\ufffd");
}

// ---- Lists, white space ------------------------------------------------------

TEST(ListV, Forms) {
  EXPECT_EQ(ListV({}), "[]");
  EXPECT_EQ(ListV({"a"}), "[a]");
  // An empty item still gets its separators, hence the two blanks after a. "b c" reads like two
  // items, so this form cannot be split back into the list.
  EXPECT_EQ(ListV({"a", "", "b c"}), "[a  b c]");
}

// The ranged block U+2000 to U+200A is tested at its two ends, and U+200B among the negatives sits
// just past it.
TEST(IsSpace, UnicodeWhiteSpaceOnly) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029},
                     char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    // Printing the value as a hex number names the failing code point; the cast is needed because
    // narrow streams in C++20 refuse char32_t.
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // Zero-width space and BOM look blank but are format characters.
  for (char32_t r :
       {U'a', char32_t{0}, char32_t{0x1C}, char32_t{0x200B}, char32_t{0xFEFF}, kReplacementChar}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

// Blanks alone separate; runs of them make no empty field; other white
// space is part of a field.
TEST(SplitBlanks, BlanksAloneSeparate) {
  // In the last row the tab, the U+00A0 and the final newline stay inside their fields, where
  // Fields would have split or dropped them.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b  c ", {"a", "b", "c"}},
      {" a\tb\u00a0c d\n", {"a\tb\u00a0c", "d\n"}},
  };
  for (const auto& [in, want] : cases) {
    std::vector<std::string> got;
    // The views point into in, which lives for the whole iteration; copying them into strings
    // gives a vector of the same type as want.
    for (auto f : SplitBlanks(in)) got.emplace_back(f);
    EXPECT_EQ(got, want) << in;
  }
}

struct SpaceCase {
  std::string name;
  std::string in;
  std::string trimmed;
  // Comes from the same input as trimmed, so one row shows whether TrimSpace and Fields agree on
  // what white space is.
  std::vector<std::string> fields;
};

class SpaceTest : public testing::TestWithParam<SpaceCase> {};

TEST_P(SpaceTest, TrimSpace) { EXPECT_EQ(TrimSpace(GetParam().in), GetParam().trimmed); }

TEST_P(SpaceTest, Fields) {
  std::vector<std::string> got;
  // The views refer to the parameter's own string, which outlives the test body, so no local copy
  // of the input is needed.
  for (auto f : Fields(GetParam().in)) got.emplace_back(f);
  EXPECT_EQ(got, GetParam().fields);
}

// U+3000 is encoded as e3 80 80, so the rows with e3 80 alone check that a cut sequence at the end
// is kept as text. U+00A0 and U+3000 take several bytes, so trimming must remove whole characters
// from either end; the mixed rows make it move between ASCII and wider white space.
INSTANTIATE_TEST_SUITE_P(
    Text, SpaceTest,
    testing::Values(SpaceCase{"empty", "", "", {}}, SpaceCase{"only_space", " \t\n\u00a0\u3000 ", "", {}},
                    SpaceCase{"ascii", "  a b\t\tc \n", "a b\t\tc", {"a", "b", "c"}},
                    SpaceCase{"no_break_space", "\u00a0x\u00a0y\u00a0", "x\u00a0y", {"x", "y"}},
                    SpaceCase{"ideographic_space",
                              "\u3000\u65e5\u3000\u672c\u3000",
                              "\u65e5\u3000\u672c",
                              {"\u65e5", "\u672c"}},
                    SpaceCase{"zero_width_space_is_text", "\u200b a", "\u200b a", {"\u200b", "a"}},
                    SpaceCase{
                        "invalid_bytes_are_text", " \xff \xe3\x80 ", "\xff \xe3\x80", {"\xff", "\xe3\x80"}},
                    // A cut U+3000 must not be mistaken for one.
                    SpaceCase{"truncated_space_tail", "a\xe3\x80", "a\xe3\x80", {"a\xe3\x80"}},
                    // ASCII at one end only, and ASCII at both ends around wider
                    // white space.
                    SpaceCase{"ascii_then_wide_space", " a\u3000", "a", {"a"}},
                    SpaceCase{"wide_space_then_ascii", "\u00a0\t a \n", "a", {"a"}},
                    SpaceCase{"wide_space_inside", " a\u3000b ", "a\u3000b", {"a", "b"}},
                    SpaceCase{"invalid_byte_after_space", "\t\x80 ", "\x80", {"\x80"}}),
    caseName<SpaceCase>);

// ---- Paths -------------------------------------------------------------------

struct PathCase {
  std::string name;
  std::string in;
  std::string want;
};

class CleanPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(CleanPathTest, Cleans) { EXPECT_EQ(CleanPath(GetParam().in), GetParam().want); }

// A cleaned path must be a fixed point. This catches output that still holds something removable,
// such as a trailing slash or an x/.. pair.
TEST_P(CleanPathTest, IsIdempotent) {
  const std::string once = CleanPath(GetParam().in);
  EXPECT_EQ(CleanPath(once), once);
}

// In "a/b/../c/../../.." the names b, c and a are each cancelled in turn, and the last .. has
// nothing left to remove, so it stays. After a leading slash the same surplus is dropped, which is
// why "/a/b/../../.." gives "/". A kept .. is never cancelled by a later one, and "..." or "..c"
// are ordinary names.
INSTANTIATE_TEST_SUITE_P(
    Text, CleanPathTest,
    testing::Values(PathCase{"plain", "a/c", "a/c"}, PathCase{"double_slash", "a//c", "a/c"},
                    PathCase{"trailing_dot", "a/c/.", "a/c"}, PathCase{"trailing_dotdot", "a/c/b/..", "a/c"},
                    PathCase{"dotdot_at_root", "/../a/c", "/a/c"},
                    PathCase{"mixed", "/../a/b/../././/c", "/a/c"}, PathCase{"empty", "", "."},
                    PathCase{"dotdot", "..", ".."}, PathCase{"leading_dotdots", "../../a", "../../a"},
                    PathCase{"root", "/", "/"}, PathCase{"slashes", "///", "/"},
                    PathCase{"trailing_slash", "/var/db/", "/var/db"}, PathCase{"all_cancelled", "a/..", "."},
                    PathCase{"climbs_out", "a/../../b", "../b"},
                    PathCase{"dotdot_after_kept_dotdot", "../a/..", ".."},
                    PathCase{"dot_names_kept", "a/.b/..c", "a/.b/..c"}, PathCase{"dot", ".", "."},
                    PathCase{"leading_dot", "./a/./b/", "a/b"}, PathCase{"only_dotdots", "../../..", "../../.."},
                    PathCase{"climbs_past_root", "/a/b/../../..", "/"},
                    PathCase{"climbs_back_over_names", "a/b/../c/../../..", ".."},
                    PathCase{"dotdot_then_name", "/a/../b", "/b"}, PathCase{"dot_prefixed_dotdot", "a/...", "a/..."}),
    caseName<PathCase>);

// ---- Modes -------------------------------------------------------------------

struct ModeCase {
  std::string name;
  // Goes unchanged to both ModeString and Octal4, so it may carry file type bits as st_mode does.
  uint32_t mode;
  std::string listing;
  std::string octal;
};

class ModeTest : public testing::TestWithParam<ModeCase> {};

TEST_P(ModeTest, ModeString) { EXPECT_EQ(ModeString(GetParam().mode), GetParam().listing); }
TEST_P(ModeTest, Octal4) { EXPECT_EQ(Octal4(GetParam().mode), GetParam().octal); }

// Each octal digit maps to one rwx group: 0640 is 6 = rw-, 4 = r--, 0 = ---. The rows with S_IF
// and set-id bits show that Octal4 masks them off, and that a socket gets the same '-' as a
// regular file.
INSTANTIATE_TEST_SUITE_P(Text, ModeTest,
                         testing::Values(ModeCase{"none", 0, "----------", "0000"},
                                         ModeCase{"private_key", 0600, "-rw-------", "0600"},
                                         ModeCase{"group_readable", 0640, "-rw-r-----", "0640"},
                                         ModeCase{"group_writable", 0775, "-rwxrwxr-x", "0775"},
                                         ModeCase{"regular_file_bits", S_IFREG | 0644, "-rw-r--r--", "0644"},
                                         ModeCase{"directory", S_IFDIR | 0755, "drwxr-xr-x", "0755"},
                                         ModeCase{"symlink", S_IFLNK | 0777, "Lrwxrwxrwx", "0777"},
                                         ModeCase{"socket_is_plain", S_IFSOCK | 0700, "-rwx------", "0700"},
                                         ModeCase{"special_bits_left_out",
                                                  S_IFDIR | S_ISUID | S_ISGID | S_ISVTX | 0701, "drwx-----x",
                                                  "0701"}),
                         caseName<ModeCase>);

// ---- Durations ---------------------------------------------------------------

struct DurationCase {
  std::string name;
  // A raw count, so that rows can name INT64_MIN and INT64_MAX directly.
  int64_t nanos;
  std::string want;
};

class FormatDurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(FormatDurationTest, MatchesGoldenText) {
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(GetParam().nanos)), GetParam().want);
}

// Nanoseconds in a second. The 64-bit type keeps products such as 86400 * kS from overflowing int.
constexpr int64_t kS = 1000000000;

// Below one second the largest fitting unit is used without rounding up, so 999999999 stays in
// milliseconds. From a minute on, the smaller units appear even when zero: 3723.5 s is 1h2m3.5s,
// but 3600 s is 1h0m0s. Hours are the largest unit. The min row ends in 8 where max ends in 7,
// because the magnitude of INT64_MIN does not fit in int64_t and cannot be had by plain negation.
INSTANTIATE_TEST_SUITE_P(
    Text, FormatDurationTest,
    testing::Values(
        DurationCase{"zero", 0, "0s"}, DurationCase{"one_ns", 1, "1ns"}, DurationCase{"ns", 999, "999ns"},
        DurationCase{"one_us", 1000, "1\u00b5s"}, DurationCase{"frac_us", 1500, "1.5\u00b5s"},
        DurationCase{"ms", 500000000, "500ms"}, DurationCase{"frac_ms", 1234567, "1.234567ms"},
        DurationCase{"just_under_second", 999999999, "999.999999ms"}, DurationCase{"one_s", kS, "1s"},
        DurationCase{"frac_s", kS * 3 / 2, "1.5s"}, DurationCase{"two_s", 2 * kS, "2s"},
        DurationCase{"ns_in_s", kS + 1, "1.000000001s"}, DurationCase{"minute", 60 * kS, "1m0s"},
        DurationCase{"minute_frac", 90 * kS + kS / 2, "1m30.5s"}, DurationCase{"hour", 3600 * kS, "1h0m0s"},
        DurationCase{"hms", 3723 * kS + kS / 2, "1h2m3.5s"},
        DurationCase{"hour_half_s", 7200 * kS + kS / 2, "2h0m0.5s"},
        DurationCase{"day", 86400 * kS, "24h0m0s"}, DurationCase{"negative_s", -kS * 3 / 2, "-1.5s"},
        DurationCase{"negative_ns", -1, "-1ns"}, DurationCase{"negative_hour", -3600 * kS, "-1h0m0s"},
        DurationCase{"max", INT64_MAX, "2562047h47m16.854775807s"},
        DurationCase{"min", INT64_MIN, "-2562047h47m16.854775808s"}),
    caseName<DurationCase>);

// The loop compares the two functions where both can represent the value. The last check lies past
// the nanosecond limit of about 9.2 billion seconds, so its text is written out: 2777777 hours
// leave 2800 s, which is 46m40s.
TEST(FormatSeconds, SameTextAsDuration) {
  for (int64_t s :
       {int64_t{0}, int64_t{1}, int64_t{59}, int64_t{90}, int64_t{3600}, int64_t{86400 * 30}, int64_t{-61}}) {
    EXPECT_EQ(FormatSeconds(s), FormatDuration(std::chrono::seconds(s))) << s;
  }
  // Beyond what nanoseconds can hold the text is still exact.
  EXPECT_EQ(FormatSeconds(int64_t{10000000000}), "2777777h46m40s");
}

}  // namespace
}  // namespace base
