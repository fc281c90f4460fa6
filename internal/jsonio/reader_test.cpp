/*
 * Tests decoding from JSON text into records, vectors, verbatim bytes and generic values, and the
 * refusal texts a caller sees. Two tables drive most of it: one decodes a text over a record's
 * defaults and compares the record written back by Encode, the other puts one number text through
 * ParseDouble, a whole document and a list. Because the record checks go through Encode, a change
 * to the writer's form can fail them as surely as a change to the reader. The single tests cover
 * verbatim bytes, nested members and time forms, leftover text after a first value, the limits of
 * a double, and nesting depth.
 */
#include "internal/jsonio/reader.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"

namespace jsonio {
namespace {

// The nested record of Target. Its listen default is not empty, so a test can tell a member left
// alone from one reset to an empty string, and its keepAliveSec begins with the k that the Kelvin
// sign must fold to.
struct Sub {
  std::string listen = "127.0.0.1:9745";
  int64_t keepAliveSec = 0;
  static constexpr auto json_fields() {
    return std::tuple{F("listen", &Sub::listen), F("keepAliveSec", &Sub::keepAliveSec)};
  }
};

// One member for each kind of value whose refusal has its own wording: string, integer, float,
// bool, list, map and record. No field carries kSkipEmpty, so Encode writes out even zero and
// empty members and a wrongly changed one shows up in the comparison.
struct Target {
  std::string hostname = "default";
  int32_t port = 0;
  // The eight-bit width sets the limits quoted in the refusals: 255 would fit, while 256 and -1
  // are each one step outside.
  uint8_t small = 0;
  double ratio = 0;
  bool on = false;
  std::vector<std::string> list;
  std::map<std::string, std::string> labels;
  // Absent is written as null, and a JSON null leaves a value already read in place: reading 4 and
  // then null still gives 4.
  std::optional<int64_t> maybe;
  Sub mcp;
  static constexpr auto json_fields() {
    return std::tuple{
        F("hostname", &Target::hostname), F("port", &Target::port),   F("small", &Target::small),
        F("ratio", &Target::ratio),       F("on", &Target::on),       F("list", &Target::list),
        F("labels", &Target::labels),     F("maybe", &Target::maybe), F("mcp", &Target::mcp)};
  }
};

struct Case {
  std::string name;
  std::string in;
  Mode mode;
  std::string err;   // the error text, empty for success
  std::string want;  // the record written back, when it decoded
};

// Holds no state; it only ties the Case parameter to the test body, which builds a fresh Target
// for each run.
class DecodeTest : public testing::TestWithParam<Case> {};

TEST_P(DecodeTest, Decision) {
  const Case& c = GetParam();
  Target t;
  base::Error err = Decode(c.in, t, c.mode);
  EXPECT_EQ(err.Text(), c.err);
  // The record is compared only after a success, so these cases promise nothing about what a
  // refused decode leaves in t.
  if (c.err.empty()) {
    // Compares whole strings, so member order and the compact spacing count as well as the values.
    EXPECT_EQ(*Encode(t), c.want);
  }
}

// Follows the order of Target::json_fields(). A member added to Target or Sub has to be added here
// and in the expected texts below that spell out the whole record.
const std::string kDefaults =
    R"({"hostname":"default","port":0,"small":0,"ratio":0,"on":false,"list":[],"labels":{},"maybe":null,)"
    R"("mcp":{"listen":"127.0.0.1:9745","keepAliveSec":0}})";

INSTANTIATE_TEST_SUITE_P(
    Regimes, DecodeTest,
    testing::Values(
        Case{"empty_object_keeps_defaults", "{}", Mode::kLenient, "", kDefaults},
        Case{"case_insensitive_names", R"({"HOSTNAME":"h","Mcp":{"LISTEN":"x"}})", Mode::kLenient, "",
             R"({"hostname":"h","port":0,"small":0,"ratio":0,"on":false,"list":[],"labels":{},"maybe":null,)"
             R"("mcp":{"listen":"x","keepAliveSec":0}})"},
        Case{
            "kelvin_sign_folds_to_k", "{\"mcp\":{\"\u212AeepAliveSec\":5}}", Mode::kLenient, "",
            R"({"hostname":"default","port":0,"small":0,"ratio":0,"on":false,"list":[],"labels":{},"maybe":null,)"
            R"("mcp":{"listen":"127.0.0.1:9745","keepAliveSec":5}})"},
        Case{"null_keeps_default", R"({"hostname":null,"maybe":null,"mcp":null})", Mode::kLenient, "",
             kDefaults},
        Case{
            "later_duplicate_wins_across_case", R"({"port":1,"PORT":2,"port":3})", Mode::kLenient, "",
            R"({"hostname":"default","port":3,"small":0,"ratio":0,"on":false,"list":[],"labels":{},"maybe":null,)"
            R"("mcp":{"listen":"127.0.0.1:9745","keepAliveSec":0}})"},
        Case{"unknown_ignored_when_lenient", R"({"acme":{"webroot":"/x"},"x":[1,{"y":2}]})", Mode::kLenient,
             "", kDefaults},
        Case{"unknown_refused_when_strict", R"({"hostname":"h","x":1})", Mode::kStrict,
             R"(json: unknown field "x")", ""},
        Case{"unknown_nested_refused_when_strict", R"({"mcp":{"nope":1}})", Mode::kStrict,
             R"(json: unknown field "nope")", ""},
        Case{"wrong_type", R"({"port":"80"})", Mode::kLenient, "port: send a whole number, not a string", ""},
        Case{"fraction_into_integer", R"({"port":1.5})", Mode::kLenient, "port: send a whole number, not 1.5",
             ""},
        Case{"exponent_into_integer", R"({"port":1e2})", Mode::kLenient, "port: send a whole number, not 1e2",
             ""},
        Case{"out_of_range_integer", R"({"small":256})", Mode::kLenient,
             "small: send a whole number from 0 to 255, not 256", ""},
        Case{"negative_into_unsigned", R"({"small":-1})", Mode::kLenient,
             "small: send a whole number from 0 to 255, not -1", ""},
        Case{"past_64_bits", R"({"maybe":9223372036854775808})", Mode::kLenient,
             "maybe: send a whole number from -9223372036854775808 to 9223372036854775807, not "
             "9223372036854775808",
             ""},
        Case{"each_kind_says_what_to_send_bool", R"({"on":1})", Mode::kLenient,
             "on: send true or false, not a number", ""},
        Case{"each_kind_says_what_to_send_number", R"({"ratio":"x"})", Mode::kLenient,
             "ratio: send a number, not a string", ""},
        Case{"each_kind_says_what_to_send_string", R"({"hostname":true})", Mode::kLenient,
             "hostname: send a string, not true", ""},
        Case{"each_kind_says_what_to_send_list", R"({"list":{}})", Mode::kLenient,
             "list: send a list, not an object", ""},
        Case{"each_kind_says_what_to_send_map", R"({"labels":["a"]})", Mode::kLenient,
             "labels: send an object, not a list", ""},
        Case{"each_kind_says_what_to_send_record", R"({"mcp":false})", Mode::kLenient,
             "mcp: send an object, not false", ""},
        Case{"list_item_named_by_its_list", R"({"list":["a",2]})", Mode::kLenient,
             "list: send a string, not a number", ""},
        Case{"nested_path_named", R"({"mcp":{"keepAliveSec":"x"}})", Mode::kLenient,
             "mcp.keepAliveSec: send a whole number, not a string", ""},
        Case{"not_an_object", "[1]", Mode::kLenient, "send an object, not a list", ""},
        Case{"empty_input", "", Mode::kLenient, "unexpected end of JSON input", ""},
        Case{"truncated", R"({"port":)", Mode::kLenient, "unexpected end of JSON input", ""},
        Case{"syntax_error", R"({"port" 1})", Mode::kLenient,
             "invalid character '1' at byte 9 of the JSON input", ""},
        Case{"trailing_data", R"({} {})", Mode::kLenient,
             "invalid character '{' after top-level value at byte 4 of the JSON input", ""},
        Case{"containers_and_escapes",
             R"({"list":["a","\u00e9\ud83d\ude00"],"labels":{"k":"v"},"maybe":7,"ratio":0.25})",
             Mode::kStrict, "",
             R"({"hostname":"default","port":0,"small":0,"ratio":0.25,"on":false,"list":["a","é😀"],)"
             R"("labels":{"k":"v"},"maybe":7,"mcp":{"listen":"127.0.0.1:9745","keepAliveSec":0}})"},
        Case{"lone_high_surrogate_reads_as_replacement", R"({"hostname":"a\ud800b"})", Mode::kLenient, "",
             R"({"hostname":"a�b","port":0,"small":0,"ratio":0,"on":false,"list":[],"labels":{},)"
             R"("maybe":null,"mcp":{"listen":"127.0.0.1:9745","keepAliveSec":0}})"},
        Case{"lone_surrogates_beside_a_pair", R"({"list":["\udc00\ud83d\ude00\ud800\u0041\ud800"]})",
             Mode::kStrict, "",
             R"({"hostname":"default","port":0,"small":0,"ratio":0,"on":false,"list":["�😀�A�"],)"
             R"("labels":{},"maybe":null,"mcp":{"listen":"127.0.0.1:9745","keepAliveSec":0}})"},
        Case{"lone_surrogate_does_not_hide_a_syntax_error", R"({"hostname":"\udc00" 1})", Mode::kLenient,
             "invalid character '1' at byte 22 of the JSON input", ""},
        Case{
            "null_keeps_a_list_and_a_map",
            R"({"list":["a"],"labels":{"k":"v"},"maybe":4,"list":null,"labels":null,"maybe":null})",
            Mode::kLenient, "",
            R"({"hostname":"default","port":0,"small":0,"ratio":0,"on":false,"list":["a"],"labels":{"k":"v"},)"
            R"("maybe":4,"mcp":{"listen":"127.0.0.1:9745","keepAliveSec":0}})"}),
    [](const auto& info) { return info.param.name; });

// Takes a number and an object as they arrived, so both the scalar and the container branch of
// SkipValue are used.
struct WithRaw {
  Verbatim id;
  Verbatim arguments;
  static constexpr auto json_fields() {
    return std::tuple{F("id", &WithRaw::id), F("arguments", &WithRaw::arguments)};
  }
};

TEST(Decode, RawKeepsTheExactBytes) {
  WithRaw r;
  ASSERT_FALSE(Decode(R"({"id" : 1.50 , "arguments":{ "b":1, "a" : "\u0041" }})", r));
  EXPECT_EQ(r.id.text, "1.50");
  EXPECT_EQ(r.arguments.text, R"({ "b":1, "a" : "\u0041" })");
}

// A stored record and a view that shows its members among its own, times in
// the tool layer's form.
struct Stored {
  std::string who;
  base::Time when;
  static constexpr auto json_fields() {
    return std::tuple{F("who", &Stored::who), F("when", &Stored::when, kSkipEmpty)};
  }
};

struct View {
  Stored stored;
  bool fresh = false;
  static constexpr auto json_fields() {
    // The form of F with two member pointers reaches through stored. The options are the view's
    // own: Stored leaves out an unset time, while here kStampForm without kSkipEmpty writes it as
    // an empty string.
    return std::tuple{F("who", &View::stored, &Stored::who), F("fresh", &View::fresh),
                      F("when", &View::stored, &Stored::when, kStampForm)};
  }
};

TEST(Decode, NestedMembersAndTheStampFormRoundTrip) {
  // A whole number of seconds, since the stamp form carries no fraction and the time must compare
  // equal after the round trip.
  View v{.stored = {.who = "a", .when = base::Time::FromUnix(1700000000)}, .fresh = true};
  EXPECT_EQ(*Encode(v), R"({"who":"a","fresh":true,"when":"2023-11-14T22:13:20Z"})");
  View back;
  ASSERT_FALSE(Decode(*Encode(v), back, Mode::kStrict));
  EXPECT_EQ(back.stored.who, "a");
  EXPECT_EQ(back.stored.when, v.stored.when);
  // The unset time: "" in the stamp form, left out of the stored form.
  View unset{.stored = {.who = "b"}};
  EXPECT_EQ(*Encode(unset), R"({"who":"b","fresh":false,"when":""})");
  EXPECT_EQ(*Encode(unset.stored), R"({"who":"b"})");
  // Sets a time first, so that IsZero below can only come from reading "" as the unset time and
  // not from a member that was never touched.
  back.stored.when = base::Time::FromUnix(1);
  ASSERT_FALSE(Decode(R"({"when":""})", back));
  EXPECT_TRUE(back.stored.when.IsZero());
  EXPECT_EQ(Decode(R"({"when":3})", back).Text(), "when: send a string, not a number");
}

TEST(Decode, FirstValueLeavesTheRest) {
  Target t;
  // The first value takes 10 bytes and the newline and two spaces 3 more, so the rest starts at
  // byte offset 13. Strict mode would refuse x as unknown to Target, so success also shows that
  // the second value was not decoded.
  auto rest = DecodeFirst("{\"port\":2}\n  {\"x\":1}", t, Mode::kStrict);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "{\"x\":1}");
  EXPECT_EQ(t.port, 2);
}

// A number read into a value of any kind is a 64-bit float: one too large
// or too small for it is refused, saying so, wherever it stands.
TEST(Decode, ANumberPastAFloatIsRefused) {
  // The small number is refused along with the large ones: 1e-400 would read as zero although a 1
  // stands before its exponent. The message carries no member path, because ReadGeneric hands the
  // error up through the list and the object unchanged.
  for (const std::string n : {"1e400", "-1e400", "1e-400"}) {
    boost::json::value v;
    EXPECT_EQ(Decode("{\"a\":[1," + n + "]}", v).Text(),
              "the number " + n + " in the JSON input does not fit a 64-bit float");
  }
  boost::json::value v;
  // The smallest subnormal is about 4.94e-324, and the third number lies just above half of it, so
  // it rounds up and is kept. 0e999 is a true zero, as no digit before its exponent is other than
  // 0.
  ASSERT_FALSE(Decode("[1e308, 4.9e-324, 2.4703282292062328e-324, 1e-310, 0e999]", v));
  EXPECT_EQ(*Encode(v), "[1e+308,5e-324,5e-324,1e-310,0]");
}

// A member that takes a number refuses one out of a double's range as not
// a number it takes, and keeps a subnormal one as read.
TEST(Decode, AFloatMemberRefusesANumberPastADouble) {
  // The second number is past the point where rounding to the largest double stops, so it reads as
  // infinity. The third lies just below half the smallest subnormal and would round to zero; its
  // neighbour ending in 8, in the test above, is kept.
  for (const std::string n : {"1e400", "-1.7976931348623159e308", "2.4703282292062327e-324"}) {
    std::vector<double> v;
    EXPECT_EQ(Decode("[" + n + "]", v).Text(), "send a number, not " + n);
  }
  std::vector<double> v;
  // The first number is slightly above the largest double but still nearest to it, so it is read
  // as that maximum and not refused.
  ASSERT_FALSE(Decode("[1.7976931348623158e308, 1e-320, -0.0]", v));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], std::numeric_limits<double>::max());
  EXPECT_EQ(v[1], 1e-320);
  // Negative zero equals zero, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(v[2] == 0 && std::signbit(v[2]));
}

// ---- Numbers at their edges ---------------------------------------------------

// What becomes of one number text: read, refused as no JSON number (a
// syntax error, wherever it stands), or refused as a well-formed number
// that no 64-bit float holds.
enum class Verdict { kNumber, kMalformed, kOutOfRange };

// The message is stored only for the text standing alone. Inside a list the same text goes wrong
// at another byte, or at the closing bracket, so that test checks just the start of the message.
struct NumberCase {
  std::string name;
  std::string text;
  Verdict verdict;
  double value = 0;        // kNumber: what it reads as
  std::string topMessage;  // kMalformed: the refusal of the text as a whole document
};

class NumberTest : public testing::TestWithParam<NumberCase> {};

const std::string kRange = " in the JSON input does not fit a 64-bit float";

TEST_P(NumberTest, ParseDoubleHoldsToTheGrammar) {
  const auto& c = GetParam();
  // A value that no case expects, so a success that forgot to store its result would not pass.
  double d = 12345;
  bool ok = ParseDouble(c.text, d);
  // ParseDouble returns the same false for malformed and out-of-range text; only the Decode tests
  // below tell the two apart.
  ASSERT_EQ(ok, c.verdict == Verdict::kNumber);
  if (ok) {
    EXPECT_EQ(d, c.value);
    EXPECT_EQ(std::signbit(d), std::signbit(c.value));
  }
}

TEST_P(NumberTest, AsTheWholeDocument) {
  const auto& c = GetParam();
  boost::json::value v;
  base::Error err = Decode(c.text, v);
  switch (c.verdict) {
    case Verdict::kNumber:
      ASSERT_FALSE(err) << err.Text();
      // The kind is checked before as_double is used, and even a text such as 0 has to arrive as a
      // double and not as an integer.
      ASSERT_TRUE(v.is_double());
      EXPECT_EQ(v.as_double(), c.value);
      EXPECT_EQ(std::signbit(v.as_double()), std::signbit(c.value));
      break;
    case Verdict::kMalformed:
      EXPECT_EQ(err.Text(), c.topMessage);
      break;
    case Verdict::kOutOfRange:
      EXPECT_EQ(err.Text(), "the number " + c.text + kRange);
      break;
  }
}

// Inside a list, and into a member that takes a number: the same verdict.
TEST_P(NumberTest, InsideADocument) {
  const auto& c = GetParam();
  boost::json::value v;
  base::Error generic = Decode("[" + c.text + "]", v);
  std::vector<double> list;
  base::Error typed = Decode("[" + c.text + "]", list);
  switch (c.verdict) {
    case Verdict::kNumber:
      ASSERT_FALSE(generic) << generic.Text();
      ASSERT_FALSE(typed) << typed.Text();
      // Stops the test before list[0] is read if the list came back empty.
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0], c.value);
      break;
    case Verdict::kMalformed:
      // The parser's own refusal, naming where the text went wrong.
      EXPECT_TRUE(generic.Text().starts_with("invalid character ")) << generic.Text();
      // Both targets must give one message, since the text is refused as JSON before the type
      // being filled matters.
      EXPECT_EQ(typed.Text(), generic.Text());
      break;
    case Verdict::kOutOfRange:
      EXPECT_EQ(generic.Text(), "the number " + c.text + kRange);
      // Here the wording does depend on the target: a member of type double says what it takes,
      // while a generic value explains the float limit.
      EXPECT_EQ(typed.Text(), "send a number, not " + c.text);
      break;
  }
}

// Where a text begins with a valid number, the remainder is reported as trailing data: 01 is the
// value 0 followed by a 1 at byte 2, and 1e5.5 is 1e5 followed by a point at byte 4. nan fails at
// byte 2 because its n could still begin null. For 1. the scan has no byte left to point at, so
// the parser's general text is used, while a lone - and 1e count as input that ended too soon.
INSTANTIATE_TEST_SUITE_P(
    Edges, NumberTest,
    testing::Values(
        NumberCase{"zero", "0", Verdict::kNumber, 0.0},
        NumberCase{"negative_zero", "-0", Verdict::kNumber, -0.0},
        NumberCase{"negative_zero_fraction", "-0.0e-0", Verdict::kNumber, -0.0},
        NumberCase{"near_max", "1e308", Verdict::kNumber, 1e308},
        NumberCase{"zero_with_huge_exponent", "0e999", Verdict::kNumber, 0.0},
        NumberCase{"subnormal", "4.9E-324", Verdict::kNumber, 4.9e-324},
        NumberCase{"past_max", "1e309", Verdict::kOutOfRange},
        NumberCase{"below_min_subnormal", "1e-400", Verdict::kOutOfRange},
        NumberCase{"negative_past_max", "-1e309", Verdict::kOutOfRange},
        NumberCase{"inf", "inf", Verdict::kMalformed, 0, "invalid character 'i' at byte 1 of the JSON input"},
        NumberCase{"infinity", "Infinity", Verdict::kMalformed, 0,
                   "invalid character 'I' at byte 1 of the JSON input"},
        NumberCase{"nan", "nan", Verdict::kMalformed, 0, "invalid character 'a' at byte 2 of the JSON input"},
        NumberCase{"point_without_fraction", "1.", Verdict::kMalformed, 0,
                   "invalid JSON input: syntax error"},
        NumberCase{"fraction_without_integer", ".5", Verdict::kMalformed, 0,
                   "invalid character '.' at byte 1 of the JSON input"},
        NumberCase{"leading_zero", "01", Verdict::kMalformed, 0,
                   "invalid character '1' after top-level value at byte 2 of the JSON input"},
        NumberCase{"plus_sign", "+1", Verdict::kMalformed, 0,
                   "invalid character '+' at byte 1 of the JSON input"},
        NumberCase{"sign_alone", "-", Verdict::kMalformed, 0, "unexpected end of JSON input"},
        NumberCase{"exponent_without_digits", "1e", Verdict::kMalformed, 0, "unexpected end of JSON input"},
        NumberCase{"fraction_after_exponent", "1e5.5", Verdict::kMalformed, 0,
                   "invalid character '.' after top-level value at byte 4 of the JSON input"},
        NumberCase{"second_point", "0.1.", Verdict::kMalformed, 0,
                   "invalid character '.' after top-level value at byte 4 of the JSON input"},
        NumberCase{"minus_inside", "1-3", Verdict::kMalformed, 0,
                   "invalid character '-' after top-level value at byte 2 of the JSON input"}),
    [](const auto& info) { return info.param.name; });

// A number kept as its bytes at the top ends where the grammar ends it, as
// a read one does; what follows is the caller's.
TEST(Decode, AVerbatimNumberEndsWithTheGrammar) {
  Verbatim v;
  auto rest = DecodeFirst("1e5.5", v, Mode::kLenient);
  ASSERT_TRUE(rest.ok()) << rest.error().Text();
  EXPECT_EQ(v.text, "1e5");
  EXPECT_EQ(*rest, ".5");
  // Literals are skipped by their fixed length, four bytes for true, so the x directly after it is
  // left for the caller just as .5 was. The same v is reused and must be overwritten.
  auto lit = DecodeFirst("truex", v, Mode::kLenient);
  ASSERT_TRUE(lit.ok()) << lit.error().Text();
  EXPECT_EQ(v.text, "true");
  EXPECT_EQ(*lit, "x");
}

TEST(Decode, DeepNestingIsRefusedNotFollowed) {
  // Far beyond the scanner's limit of 512 levels. The brackets are never closed either, yet the
  // depth error comes first, before the end of the text is reached and before the recursive
  // ReadGeneric could use up the stack.
  std::string deep(100000, '[');
  boost::json::value v;
  EXPECT_EQ(Decode(deep, v).Text(), "JSON input nested too deeply");
}

}  // namespace
}  // namespace jsonio
