/*
 * Pins down the exact bytes that Writer, FormatFloat, Encode and EncodeIndented produce, comparing
 * whole strings rather than parsed values. Two tables of cases drive the string and float tests,
 * where a new form needs just one more row. The later tests encode small records, whose
 * json_fields tuples name the members to write, or decode a text and encode it again. The
 * process-wide TZ variable is the one piece of outside state changed here, and the test that sets
 * it also puts it back.
 */
#include "internal/jsonio/writer.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"

namespace jsonio {
namespace {

// One row of the table; name becomes the suffix of the test's name, so it must be unique and hold
// just letters, digits and underscores.
struct StringCase {
  std::string name;
  std::string in;
  // Includes the surrounding quotes, which Writer::String adds itself.
  std::string want;
};

class EscapeTest : public testing::TestWithParam<StringCase> {};

TEST_P(EscapeTest, ExactBytes) {
  Writer w;
  w.String(GetParam().in);
  EXPECT_EQ(w.Take(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, EscapeTest,
    testing::Values(
        StringCase{"plain", "abc", "\"abc\""},
        StringCase{"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        StringCase{"backslash", "a\\b", R"("a\\b")"},
        StringCase{"runs_between_escapes", "\"ab\ncd\u00e9ef\x01",
                   R"("\"ab\ncd)"
                   "\u00e9"
                   R"(ef\u0001")"},
        StringCase{"short_escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        StringCase{"other_controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        StringCase{"del_kept", "\x7f", "\"\x7f\""},
        StringCase{"line_separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        StringCase{"non_ascii_kept", "caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
        StringCase{"invalid_utf8",
                   "a\xff"
                   "b",
                   "\"a\xEF\xBF\xBD"
                   "b\""},
        StringCase{"truncated_sequence", "\xe6\x97", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        StringCase{"encoded_surrogate", "\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}),
    [](const auto& info) { return info.param.name; });

struct FloatCase {
  std::string name;
  double in;
  std::string want;
};

class FloatTest : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatTest, ShortestForm) { EXPECT_EQ(FormatFloat(GetParam().in), GetParam().want); }

// Whatever the value, the text is JSON: a number that reads back as the
// very value (its sign too), or null where JSON has no number for it.
TEST_P(FloatTest, ReadsBackAsJSON) {
  const double in = GetParam().in;
  const std::string text = FormatFloat(in);
  if (!std::isfinite(in)) {
    EXPECT_EQ(text, "null");
    return;
  }
  double back = 0;
  ASSERT_TRUE(ParseDouble(text, back)) << text;
  EXPECT_EQ(back, in);
  // Needed besides the comparison above, since -0.0 == 0.0 holds and a lost minus sign would go
  // unnoticed.
  EXPECT_EQ(std::signbit(back), std::signbit(in));
}

// For 1.25e-5 the digits are 125 and the point lands at 1 - 5 = -4, so four zeros follow "0." and
// the text is 0.0000125. For the big integer, 17 digits with the point at 20 get three zeros
// appended.
INSTANTIATE_TEST_SUITE_P(
    Floats, FloatTest,
    testing::Values(
        FloatCase{"zero", 0.0, "0"}, FloatCase{"negative_zero", -0.0, "-0"}, FloatCase{"integer", 42.0, "42"},
        FloatCase{"fraction", 0.1, "0.1"}, FloatCase{"third", 1.0 / 3, "0.3333333333333333"},
        FloatCase{"large_plain", 1e20, "100000000000000000000"}, FloatCase{"exponent_at_1e21", 1e21, "1e+21"},
        FloatCase{"small_plain", 1e-6, "0.000001"}, FloatCase{"exponent_below_micro", 1e-7, "1e-7"},
        FloatCase{"fraction_exponent", 1.5e-9, "1.5e-9"},
        FloatCase{"big_integer", 18446744073709551615.0, "18446744073709552000"},
        FloatCase{"max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        FloatCase{"negative", -2.5e-300, "-2.5e-300"},
        // Where the digits and the layout part ways: plain here
        // though the shortest digits carry an exponent.
        FloatCase{"plain_integer_of_one_digit", 1e16, "10000000000000000"},
        FloatCase{"plain_below_one", 1.25e-5, "0.0000125"},
        FloatCase{"plain_just_below_exponent", 9.999999999999999e20, "999999999999999900000"},
        FloatCase{"point_inside", 123456.789, "123456.789"},
        FloatCase{"smallest_subnormal", 5e-324, "5e-324"}, FloatCase{"near_max_exponent", 1e308, "1e+308"},
        // JSON has no number for these: null, never "inf" or a
        // mangled "i.nfe+2".
        FloatCase{"infinity", std::numeric_limits<double>::infinity(), "null"},
        FloatCase{"negative_infinity", -std::numeric_limits<double>::infinity(), "null"},
        FloatCase{"nan", std::numeric_limits<double>::quiet_NaN(), "null"},
        FloatCase{"negative_nan", -std::numeric_limits<double>::quiet_NaN(), "null"}),
    [](const auto& info) { return info.param.name; });

struct Inner {
  std::string id;
  bool on = false;
  static constexpr auto json_fields() {
    // With kSkipEmpty a false value is left out altogether, so an Inner with on unset encodes as
    // its id alone.
    return std::tuple{F("id", &Inner::id), F("on", &Inner::on, kSkipEmpty)};
  }
};

struct Outer {
  std::string zeta;
  uint64_t big = 0;
  int64_t neg = 0;
  std::vector<Inner> items;
  std::map<std::string, int> counts;
  std::optional<Inner> maybe;
  std::vector<std::string> omitted;
  boost::json::value args;
  // The order of this tuple is the order of the members in the output. Without kSkipEmpty an empty
  // member still appears: an unset maybe as null, empty counts as {}.
  static constexpr auto json_fields() {
    return std::tuple{F("zeta", &Outer::zeta),
                      F("big", &Outer::big),
                      F("neg", &Outer::neg),
                      F("items", &Outer::items),
                      F("counts", &Outer::counts),
                      F("maybe", &Outer::maybe),
                      F("omitted", &Outer::omitted, kSkipEmpty),
                      F("args", &Outer::args)};
  }
};

TEST(Encode, RecordsInDeclarationOrderMapsSorted) {
  Outer o;
  o.zeta = "z";
  o.big = 18446744073709551615ull;
  // Written as a subtraction because 9223372036854775808 alone does not fit int64_t, so the
  // minimum can't be spelled as one negated literal.
  o.neg = -9223372036854775807 - 1;
  o.items = {{"a", true}, {"b", false}};
  // Byte order puts "B" (0x42) before "a" (0x61).
  o.counts = {{"b", 2}, {"B", 1}, {"a", 3}};
  // Boost's own parser keeps 18446744073709551615 as a uint64, so it is expected back digit for
  // digit, unlike the same number read by Decode.
  o.args = boost::json::parse(R"({"z":1,"a":[1.5,18446744073709551615,"x"]})");
  auto got = Encode(o);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, R"({"zeta":"z","big":18446744073709551615,"neg":-9223372036854775808,)"
                  R"("items":[{"id":"a","on":true},{"id":"b"}],"counts":{"B":1,"a":3,"b":2},)"
                  R"("maybe":null,"args":{"a":[1.5,18446744073709551615,"x"],"z":1}})");
}

struct Stamped {
  base::Time utc;
  base::Time local;
  base::Time unset;
  base::Time zero;
  static constexpr auto json_fields() {
    return std::tuple{F("utc", &Stamped::utc), F("local", &Stamped::local, kLocalZone),
                      F("unset", &Stamped::unset, kSkipEmpty | kLocalZone),
                      F("zero", &Stamped::zero, kLocalZone)};
  }
};

TEST(Encode, LocalZoneTimesCarryTheOffset) {
  // Copied into a string, since setenv may invalidate the pointer getenv returned.
  std::optional<std::string> saved;
  if (const char* tz = getenv("TZ")) saved = tz;
  // POSIX counts offsets westward, so 5:30 here means UTC-05:30 and 08:05:03 UTC becomes 02:35:03.
  setenv("TZ", "<-0530>5:30", 1);
  tzset();
  Stamped s;
  s.utc = s.local = base::Time::FromUnix(1792397103, 250000000);
  auto got = Encode(s);
  // The zone is restored before the first assertion: a failing ASSERT_TRUE returns at once and
  // would leave the changed zone to later tests.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(got.ok());
  // The unset time stays year 1 in UTC whatever the zone.
  EXPECT_EQ(*got, R"({"utc":"2026-10-19T08:05:03.25Z","local":"2026-10-19T02:35:03.25-05:30",)"
                  R"("zero":"0001-01-01T00:00:00Z"})");
}

TEST(Encode, DecodedNumbersAreFloats) {
  // Numbers that arrive in arguments are 64-bit floats once decoded, and are
  // written back in the shortest form that reads back exactly.
  boost::json::value v;
  // Decode's result is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(Decode(R"({"n":18446744073709551615,"small":0.0000001,"i":10})", v));
  EXPECT_EQ(*Encode(v), R"({"i":10,"n":18446744073709552000,"small":1e-7})");
}

TEST(Encode, NonFiniteIsAnError) {
  auto got = Encode(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(got.ok());
  // The writer says so, and what it wrote meanwhile is still JSON.
  Writer w;
  w.BeginArray();
  w.Float(-std::numeric_limits<double>::infinity());
  // The null counts as a value for the comma logic, so this number still gets its separator.
  w.Float(1.5);
  w.EndArray();
  EXPECT_EQ(w.error().Text(), "json: unsupported value: -Inf");
  EXPECT_EQ(w.out(), "[null,1.5]");
}

// An empty object stays closed up as {} while a filled one opens a new line, and the text ends in
// a newline.
TEST(Encode, IndentedForm) {
  Outer o;
  o.items = {{"a", true}};
  auto got = EncodeIndented(o);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(
      *got,
      "{\n  \"zeta\": \"\",\n  \"big\": 0,\n  \"neg\": 0,\n  \"items\": [\n    {\n      \"id\": \"a\",\n"
      "      \"on\": true\n    }\n  ],\n  \"counts\": {},\n  \"maybe\": null,\n  \"args\": null\n}\n");
}

// Equality holds only because the line is already in written form: keys ascending at both levels,
// no spaces, and 1e-7 as the shortest float.
TEST(Encode, DecodedLineReencodesToItsOwnBytes) {
  // The audit trail checks its last line this way at every start.
  std::string line = "{\"args\":{\"k\\u003c\":\"\xEF\xBF\xBD\\u2028\\u0001\",\"n\":1e-7},\"zeta\":\"\\\"\"}";
  boost::json::value v;
  ASSERT_FALSE(Decode(line, v));
  EXPECT_EQ(*Encode(v), line);
}

// Raw drops whitespace outside strings and copies numbers character by character, without parsing
// them.
TEST(Encode, RawIsCompactedAndEscaped) {
  Writer w;
  w.Raw(" { \"a\" : [1, 2], \"b\":\"<x>\" } ");
  EXPECT_EQ(w.Take(), R"({"a":[1,2],"b":"\u003cx\u003e"})");
}

}  // namespace
}  // namespace jsonio
