/*
 * Checks Time arithmetic, the UTC and local text forms and the RFC 3339 parser against fixed
 * instants. Three tables drive the parameterized suites: one formats instants and reads the text
 * back, one lists texts the parser accepts, and one lists texts it refuses, with a part of the
 * message expected for each. The local forms depend on TZ, which belongs to the whole process, so
 * their tests share a fixture that changes and restores it.
 */
#include "internal/base/timefmt.h"

#include <cctype>
#include <optional>
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace base {
namespace {

// GoogleTest allows only letters, digits and underscores in a parameter name, so other bytes
// become '_'. Names within one table must stay distinct after this: "a-b" and "a.b" would both
// become "a_b" and be refused as duplicates.
template <class C>
std::string caseName(const testing::TestParamInfo<C>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    // The cast matters where char is signed: isalnum is undefined for negative values other than
    // EOF.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

constexpr int64_t kOct19 = 1792397103;  // 2026-10-19T08:05:03Z

// Unset means year 1 exactly, not Unix second 0, and a single nanosecond later already counts as
// set. ReplyTime hides the zero value, while the plain formatters write it out.
TEST(Time, ZeroValueIsUnset) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(t.Add(std::chrono::nanoseconds(1)).IsZero());
  EXPECT_EQ(ReplyTime(t), "");
  EXPECT_EQ(FormatRFC3339(t), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "0001-01-01T00:00:00Z");
}

// Carrying works both ways: 1500000000 ns adds one second and leaves 500000000, while -1 ns
// borrows one second and leaves 999999999.
TEST(Time, FromUnixCarriesNanoseconds) {
  EXPECT_EQ(Time::FromUnix(10, 1500000000), (Time{11, 500000000}));
  EXPECT_EQ(Time::FromUnix(10, -1), (Time{9, 999999999}));
}

// Since nsec is added to sec, -1 ms is second -1 plus 999 ms. Rounding toward zero would give
// second 0 and a negative nsec.
TEST(Time, MillisecondsFloorBeforeEpoch) {
  EXPECT_EQ(Time::FromUnixMilli(-1), (Time{-1, 999000000}));
  EXPECT_EQ(Time::FromUnixMilli(1500), (Time{1, 500000000}));
  for (int64_t ms : {int64_t{-1}, int64_t{-1001}, int64_t{0}, int64_t{1792397103123}}) {
    EXPECT_EQ(Time::FromUnixMilli(ms).UnixMilli(), ms);
  }
  // A part of a millisecond is dropped downward: -1000 + 999 gives -1, not 0.
  EXPECT_EQ((Time{-1, 999999999}).UnixMilli(), -1);
}

TEST(Time, AddAndSub) {
  Time t = Time::FromUnix(kOct19, 900000000);
  Time later = t.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(later, (Time{kOct19 + 1, 100000000}));
  EXPECT_EQ(later.Sub(t), std::chrono::milliseconds(200));
  EXPECT_EQ(t.Sub(later), std::chrono::milliseconds(-200));
  // 900000000 - 900000001 leaves -1 ns, so a second is borrowed.
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(-900000001)), (Time{kOct19 - 1, 999999999}));
  EXPECT_LT(t, later);
  EXPECT_GT(t, Time{});
  // Year 1 to today does not fit in nanoseconds: held at the ends.
  EXPECT_EQ(t.Sub(Time{}), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time{}.Sub(t), std::chrono::nanoseconds::min());
}

// The lower bound is 400 days before kOct19, in September 2025; a machine whose clock is set
// earlier fails here.
TEST(Time, NowIsRecent) {
  Time now = Time::Now();
  EXPECT_GT(now, Time::FromUnix(kOct19 - 400 * 86400));  // after this code was written
  EXPECT_GE(now.nsec, 0);
  EXPECT_LT(now.nsec, 1000000000);
}

// One instant with both of its UTC forms. The seconds form cuts the fraction off and never rounds
// up, and the nano form also serves as the parser's input in ParsesBack.
struct FormatCase {
  std::string name;
  Time t;
  std::string seconds;
  std::string nano;
};

class FormatUTCTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatUTCTest, RFC3339) { EXPECT_EQ(FormatRFC3339(GetParam().t), GetParam().seconds); }
TEST_P(FormatUTCTest, RFC3339Nano) { EXPECT_EQ(FormatRFC3339Nano(GetParam().t), GetParam().nano); }

// Reads the nano form because the seconds form has lost the fraction and could not give the same
// Time back.
TEST_P(FormatUTCTest, ParsesBack) {
  auto got = ParseRFC3339(GetParam().nano);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, GetParam().t);
}

// The rows sit at the edges of the calendar and of the fraction. 1900 was no leap year, so the
// second before 1 March is on 28 February; 1000 ns must keep its leading zeros as .000001; and the
// last instant must not round up into year 10000.
INSTANTIATE_TEST_SUITE_P(
    Time, FormatUTCTest,
    testing::Values(FormatCase{"zero", Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
                    FormatCase{"epoch", Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
                    FormatCase{"just_before_epoch", Time::FromUnix(-1, 500000000), "1969-12-31T23:59:59Z",
                               "1969-12-31T23:59:59.5Z"},
                    FormatCase{"pre_1900_leap_rule", Time::FromUnix(-2203891200 - 1), "1900-02-28T23:59:59Z",
                               "1900-02-28T23:59:59Z"},
                    FormatCase{"leap_day", Time::FromUnix(1709208000), "2024-02-29T12:00:00Z",
                               "2024-02-29T12:00:00Z"},
                    FormatCase{"half_second", Time::FromUnix(kOct19, 500000000), "2026-10-19T08:05:03Z",
                               "2026-10-19T08:05:03.5Z"},
                    FormatCase{"all_nine_digits", Time::FromUnix(kOct19, 123456789), "2026-10-19T08:05:03Z",
                               "2026-10-19T08:05:03.123456789Z"},
                    FormatCase{"leading_zero_fraction", Time::FromUnix(kOct19, 1000), "2026-10-19T08:05:03Z",
                               "2026-10-19T08:05:03.000001Z"},
                    FormatCase{"last_instant", Time::FromUnix(253402300799, 999999999),
                               "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.999999999Z"}),
    caseName<FormatCase>);

// Unix second 0 is a set time and is written out, since only year 1 gives the empty text.
TEST(ReplyTime, SetTimeIsNanoForm) {
  EXPECT_EQ(ReplyTime(Time::FromUnix(kOct19, 120000000)), "2026-10-19T08:05:03.12Z");
  EXPECT_EQ(ReplyTime(Time::FromUnix(0)), "1970-01-01T00:00:00Z");
}

// Sets TZ for one test and puts back what was there, so the other tests keep
// the machine's zone.
class LocalZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because a later setenv may invalidate the pointer from getenv. An empty
    // optional records that TZ was not set, which differs from TZ set to an empty text.
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library read the restored TZ; changing the environment alone may leave the
    // test's zone in force.
    tzset();
  }
  void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, EastOfUTC) {
  Zone("UTC-2");  // POSIX offsets count west: this is UTC+2
  Time t = Time::FromUnix(kOct19, 250000000);
  EXPECT_EQ(FormatRFC3339Local(t, false), "2026-10-19T10:05:03+02:00");
  EXPECT_EQ(FormatRFC3339Local(t, true), "2026-10-19T10:05:03.25+02:00");
  EXPECT_EQ(LogPrefix(t), "2026/10/19 10:05:03 ");
}

TEST_F(LocalZoneTest, WestWithMinutesCrossesMidnight) {
  // The angle brackets let a POSIX zone name hold a sign and digits. The offset after them counts
  // west, so 00:05:03 UTC becomes 18:35:03 on the day before.
  Zone("<-0530>5:30");
  Time t = Time::FromUnix(kOct19 - 8 * 3600);  // 00:05:03 UTC
  EXPECT_EQ(FormatRFC3339Local(t, false), "2026-10-18T18:35:03-05:30");
  EXPECT_EQ(LogPrefix(t), "2026/10/18 18:35:03 ");
}

TEST_F(LocalZoneTest, UTCIsWrittenZ) {
  Zone("UTC0");
  EXPECT_EQ(FormatRFC3339Local(Time::FromUnix(kOct19, 500000000), true), "2026-10-19T08:05:03.5Z");
}

// The 7 ns need all nine fraction digits, so a digit lost in writing or reading, or an offset
// applied with the wrong sign, breaks the equality.
TEST_F(LocalZoneTest, LocalFormParsesToSameInstant) {
  Zone("<-0530>5:30");
  Time t = Time::FromUnix(kOct19, 7);
  auto got = ParseRFC3339(FormatRFC3339Local(t, true));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, t);
}

struct ParseCase {
  std::string name;
  std::string in;
  Time want;
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

// Stops at a refusal, with its message, before the value is read.
TEST_P(ParseTest, Accepts) {
  auto got = ParseRFC3339(GetParam().in);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, GetParam().want);
}

// Offsets are subtracted to reach UTC: 22:35:03-09:30 plus nine and a half hours is 08:05:03 on
// the next day. The tenth fraction digit is cut, not rounded, so .1234567899 gives 123456789 ns
// and not 123456790.
INSTANTIATE_TEST_SUITE_P(
    Time, ParseTest,
    testing::Values(ParseCase{"utc", "2026-10-19T08:05:03Z", Time::FromUnix(kOct19)},
                    ParseCase{"lower_case", "2026-10-19t08:05:03z", Time::FromUnix(kOct19)},
                    ParseCase{"east_offset", "2026-10-19T10:05:03+02:00", Time::FromUnix(kOct19)},
                    ParseCase{"west_offset_previous_day", "2026-10-18T22:35:03-09:30",
                              Time::FromUnix(kOct19)},
                    ParseCase{"zero_offset", "2026-10-19T08:05:03+00:00", Time::FromUnix(kOct19)},
                    ParseCase{"short_fraction", "2026-10-19T08:05:03.5Z", Time::FromUnix(kOct19, 500000000)},
                    ParseCase{"fraction_past_nine_digits", "2026-10-19T08:05:03.1234567899Z",
                              Time::FromUnix(kOct19, 123456789)},
                    ParseCase{"leap_day", "2024-02-29T12:00:00Z", Time::FromUnix(1709208000)},
                    ParseCase{"year_one", "0001-01-01T00:00:00Z", Time{}}),
    caseName<ParseCase>);

struct RefuseCase {
  std::string name;
  std::string in;
  std::string reason;  // a part of the message that names what is wrong
};

class ParseRefusalTest : public testing::TestWithParam<RefuseCase> {};

// rfind with position 0 can match only at the start, so the message must begin with the quoted
// input. The reason may stand anywhere in it.
TEST_P(ParseRefusalTest, NamesTheText) {
  auto got = ParseRFC3339(GetParam().in);
  ASSERT_FALSE(got.ok());
  const std::string& text = got.error().Text();
  EXPECT_EQ(text.rfind("parsing time " + Quote(GetParam().in) + " as RFC 3339: ", 0), 0u) << text;
  EXPECT_NE(text.find(GetParam().reason), std::string::npos) << text;
}

// The expected reasons separate a wrong shape, a field out of range and a bad zone. Second 60 is
// refused, so leap seconds cannot be read, and a point with no digit after it is reported as a
// zone error. +24:00 has the right shape but fails on its range.
INSTANTIATE_TEST_SUITE_P(
    Time, ParseRefusalTest,
    testing::Values(RefuseCase{"empty", "", "not of the form"},
                    RefuseCase{"date_only", "2026-10-19", "not of the form"},
                    RefuseCase{"blank_separator", "2026-10-19 08:05:03Z", "not of the form"},
                    RefuseCase{"short_hour", "2026-10-19T8:05:03Z", "not of the form"},
                    RefuseCase{"no_zone", "2026-10-19T08:05:03", "not of the form"},
                    RefuseCase{"month_13", "2026-13-01T00:00:00Z", "month out of range"},
                    RefuseCase{"month_0", "2026-00-01T00:00:00Z", "month out of range"},
                    RefuseCase{"feb_29_common_year", "2026-02-29T00:00:00Z", "day out of range"},
                    RefuseCase{"april_31", "2026-04-31T00:00:00Z", "day out of range"},
                    RefuseCase{"hour_24", "2026-10-19T24:00:00Z", "hour out of range"},
                    RefuseCase{"minute_60", "2026-10-19T08:60:00Z", "minute out of range"},
                    RefuseCase{"leap_second", "2026-10-19T08:05:60Z", "second out of range"},
                    RefuseCase{"zone_without_colon", "2026-10-19T08:05:03+0200", "time zone"},
                    RefuseCase{"zone_one_digit_hour", "2026-10-19T08:05:03+2:00", "time zone"},
                    RefuseCase{"zone_hour_24", "2026-10-19T08:05:03+24:00", "offset out of range"},
                    RefuseCase{"text_after_z", "2026-10-19T08:05:03Zx", "time zone"},
                    RefuseCase{"point_without_digits", "2026-10-19T08:05:03.Z", "time zone"},
                    RefuseCase{"control_bytes_quoted", "2026\n10", "not of the form"}),
    caseName<RefuseCase>);

}  // namespace
}  // namespace base
