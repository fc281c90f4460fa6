/*
 * Runs the flag parser over a table of argument lists and compares the outcome, the text written
 * to the stream and the values seen through the references the declarations returned. Each row
 * builds its own four flags, so nothing set by one row reaches the next. The tests after the table
 * cover what those four flags cannot show: usage order and quoting, a declared -h, references held
 * across many declarations, and the abort on a repeated name.
 */
#include "internal/flagset/flagset.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

namespace flagset {
namespace {

// The flags every row is parsed against.
struct Flags {
  // Must stay the first member: members are initialized in declaration order, and each reference
  // below is bound by a call on this set.
  FlagSet set{"prog"};
  std::string& s = set.String("s", "dflt", "a string");
  bool& b = set.Bool("b", false, "a switch");
  bool& t = set.Bool("t", true, "on unless turned off");
  int64_t& n = set.Int("n", 7, "a number");
};

// The flags come out as b, n, s, t although Flags declares them s, b, t, n. The false default of
// -b gets no note, while 7, the quoted string and true do.
constexpr const char* kUsage =
    "Usage of prog:\n"
    "  -b\n"
    "    \ta switch\n"
    "  -n int\n"
    "    \ta number (default 7)\n"
    "  -s string\n"
    "    \ta string (default \"dflt\")\n"
    "  -t\n"
    "    \ton unless turned off (default true)\n";

struct Case {
  std::string name;
  std::vector<std::string> args{};
  ParseOutcome want = ParseOutcome::kOk;
  // For kError, the line before the usage; for kOk, the values.
  std::string error_line{};
  // These four repeat the defaults declared in Flags, so a row names only the values its arguments
  // change and still checks that the other flags kept theirs. A default changed in one place has
  // to change in the other.
  std::string s = "dflt";
  bool b = false;
  bool t = true;
  int64_t n = 7;
  std::vector<std::string> rest{};
  std::vector<std::string> set{};  // the flags IsSet must report
  // GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, not
  // the bytes of the struct.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ParseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTest, OutcomeValuesAndMessages) {
  const Case& c = GetParam();
  Flags f;
  std::ostringstream err;
  ParseOutcome got = f.set.Parse(c.args, err);
  // Stops the row on a wrong outcome, because the checks below are chosen by the wanted one and
  // would only add noise. The parser's own text is shown as the reason.
  ASSERT_EQ(got, c.want) << err.str();
  switch (c.want) {
    case ParseOutcome::kOk:
      EXPECT_EQ(err.str(), "");
      EXPECT_EQ(f.s, c.s);
      EXPECT_EQ(f.b, c.b);
      EXPECT_EQ(f.t, c.t);
      EXPECT_EQ(f.n, c.n);
      EXPECT_EQ(f.set.Args(), c.rest);
      for (const char* name : {"s", "b", "t", "n"}) {
        // All four flags are asked, so a flag wrongly reported as set fails the row just as a
        // missing one does.
        bool want_set = std::find(c.set.begin(), c.set.end(), name) != c.set.end();
        EXPECT_EQ(f.set.IsSet(name), want_set) << name;
      }
      break;
    case ParseOutcome::kHelp:
      EXPECT_EQ(err.str(), kUsage);
      break;
    case ParseOutcome::kError:
      // The whole text is compared, so the error must come first, on one line, with the usage
      // right after it. Flag values after a failed parse are not checked.
      EXPECT_EQ(err.str(), c.error_line + "\n" + kUsage);
      break;
  }
}

const ParseOutcome kErr = ParseOutcome::kError;
const ParseOutcome kHelp = ParseOutcome::kHelp;
const ParseOutcome kOk = ParseOutcome::kOk;

// Designated initializers must follow the member order of Case, so .rest comes before .set. Some
// rows worked through: 0o1_0 is octal 10 with an ignored underscore, hence 8; 9223372036854775808
// is one more than int64_t can hold, while its negative is exactly INT64_MIN; "-t false" leaves t
// true and "false" becomes the first remaining argument; --help ends parsing before -nosuch is
// reached, so no error appears. The lambda turns row names into test names, which GoogleTest
// requires to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseTest,
    ::testing::Values(
        Case{.name = "Nothing", .args = {}},
        Case{.name = "OneDashSeparateValue", .args = {"-s", "v"}, .s = "v", .set = {"s"}},
        Case{.name = "TwoDashesEquals", .args = {"--s=v", "--n=-3"}, .s = "v", .n = -3, .set = {"s", "n"}},
        Case{.name = "EmptyValue", .args = {"-s="}, .s = "", .set = {"s"}},
        Case{.name = "EqualsInValue", .args = {"-s=a=b"}, .s = "a=b", .set = {"s"}},
        Case{.name = "ValueMayStartWithDash", .args = {"-s", "-b"}, .s = "-b", .set = {"s"}},
        Case{.name = "GivenDefaultCountsAsSet", .args = {"-s", "dflt"}, .set = {"s"}},
        Case{.name = "LastWins", .args = {"-n", "1", "-n", "2"}, .n = 2, .set = {"n"}},
        Case{.name = "BareBool", .args = {"-b", "--t"}, .b = true, .set = {"b", "t"}},
        Case{.name = "BoolFalse", .args = {"-t=false", "-b=0"}, .t = false, .set = {"b", "t"}},
        Case{.name = "BoolSpellings",
             .args = {"-b=T", "-t=F", "-b=TRUE"},
             .b = true,
             .t = false,
             .set = {"b", "t"}},
        Case{.name = "BoolTakesNoSeparateValue", .args = {"-t", "false"}, .rest = {"false"}, .set = {"t"}},
        Case{.name = "IntBases", .args = {"-n", "0x1F"}, .n = 31, .set = {"n"}},
        Case{.name = "IntOctalAndUnderscores", .args = {"-n=0o1_0"}, .n = 8, .set = {"n"}},
        Case{.name = "StopsAtFirstNonFlag",
             .args = {"-b", "file", "-s", "v"},
             .b = true,
             .rest = {"file", "-s", "v"},
             .set = {"b"}},
        Case{.name = "DoubleDashEndsAndIsConsumed",
             .args = {"-b", "--", "-s", "v"},
             .b = true,
             .rest = {"-s", "v"},
             .set = {"b"}},
        Case{.name = "OnlyFirstDoubleDashConsumed", .args = {"--", "--"}, .rest = {"--"}},
        Case{.name = "LoneDashStops", .args = {"-", "-b"}, .rest = {"-", "-b"}},
        Case{.name = "Unknown",
             .args = {"-nosuch"},
             .want = kErr,
             .error_line = "flag provided but not defined: -nosuch"},
        Case{.name = "UnknownWithValue",
             .args = {"--nosuch=1"},
             .want = kErr,
             .error_line = "flag provided but not defined: -nosuch"},
        Case{.name = "MissingValue",
             .args = {"-b", "--s"},
             .want = kErr,
             .error_line = "flag needs an argument: -s"},
        Case{.name = "BadBool",
             .args = {"-b=yes"},
             .want = kErr,
             .error_line = "invalid boolean value \"yes\" for -b: parse error"},
        Case{.name = "EmptyBool",
             .args = {"-b="},
             .want = kErr,
             .error_line = "invalid boolean value \"\" for -b: parse error"},
        Case{.name = "BadInt",
             .args = {"-n", "x"},
             .want = kErr,
             .error_line = "invalid value \"x\" for flag -n: parse error"},
        Case{.name = "IntTrailingJunk",
             .args = {"-n=12a"},
             .want = kErr,
             .error_line = "invalid value \"12a\" for flag -n: parse error"},
        Case{.name = "IntOutOfRange",
             .args = {"-n=9223372036854775808"},
             .want = kErr,
             .error_line = "invalid value \"9223372036854775808\" for flag -n: value out of range"},
        Case{.name = "IntMinimum", .args = {"-n=-9223372036854775808"}, .n = INT64_MIN, .set = {"n"}},
        Case{.name = "ThreeDashes", .args = {"---x"}, .want = kErr, .error_line = "bad flag syntax: ---x"},
        Case{.name = "EqualsFirst", .args = {"-=x"}, .want = kErr, .error_line = "bad flag syntax: -=x"},
        Case{.name = "ShortHelp", .args = {"-h"}, .want = kHelp},
        Case{.name = "LongHelp", .args = {"-help"}, .want = kHelp},
        Case{.name = "DoubleDashHelp", .args = {"-b", "--help", "-nosuch"}, .want = kHelp}),
    [](const auto& info) { return info.param.name; });

// The empty string, false and 0 print no default, and authority-trust, declared third, is listed
// first.
TEST(Usage, SortedByNameWithTypesAndNonZeroDefaults) {
  FlagSet set("quorvane-host");
  set.String("config", "", "path to JSON config");
  set.Bool("version", false, "print the version and exit");
  set.Bool("authority-trust", true, "also trust the root");
  set.Int("count", 0, "how many");
  // The line break in the help must continue under the same indent, and the default a"b\c must
  // appear quoted, with a backslash before both the quote and the backslash.
  set.String("name", "a\"b\\c", "first line\nsecond line");
  EXPECT_EQ(set.Usage(),
            "Usage of quorvane-host:\n"
            "  -authority-trust\n"
            "    \talso trust the root (default true)\n"
            "  -config string\n"
            "    \tpath to JSON config\n"
            "  -count int\n"
            "    \thow many\n"
            "  -name string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"a\\\"b\\\\c\")\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

TEST(Parse, DeclaredHelpFlagIsAnOrdinaryFlag) {
  FlagSet set("prog");
  // Declaring h takes -h away from the built-in help, so the parse below sets the flag and prints
  // nothing.
  bool& h = set.Bool("h", false, "human-readable sizes");
  std::ostringstream err;
  EXPECT_EQ(set.Parse({"-h"}, err), ParseOutcome::kOk);
  EXPECT_TRUE(h);
  EXPECT_EQ(err.str(), "");
  // -help is still the built-in one.
  EXPECT_EQ(set.Parse({"-help"}, err), ParseOutcome::kHelp);
}

TEST(Parse, ReferencesSurviveLaterDeclarations) {
  FlagSet set("prog");
  std::string& first = set.String("first", "", "");
  int64_t& number = set.Int("number", 0, "");
  // Enough declarations that storage which moved its elements as it grew would leave the two
  // references above dangling.
  for (int i = 0; i < 200; ++i) set.Bool("extra" + std::to_string(i), false, "");
  std::ostringstream err;
  // Sets the last flag declared along with the first two, and -5 is taken as the value of -number
  // despite its dash.
  ASSERT_EQ(set.Parse({"-first", "kept", "-number", "-5", "-extra199"}, err), ParseOutcome::kOk);
  EXPECT_EQ(first, "kept");
  EXPECT_EQ(number, -5);
}

// The statement runs in a child process, so the abort does not end the test program, and the
// pattern is matched against the child's stderr. The two declarations differ in type, which shows
// that names are shared across types.
TEST(FlagSetDeathTest, RedefinitionAborts) {
  EXPECT_DEATH(
      {
        FlagSet set("prog");
        set.Bool("v", false, "");
        set.String("v", "", "");
      },
      "flag redefined: v");
}

}  // namespace
}  // namespace flagset
