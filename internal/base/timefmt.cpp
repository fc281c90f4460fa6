/*
 * Turns instants, held as Unix seconds plus nanoseconds, into RFC 3339 text, reply fields and log
 * prefixes, and parses RFC 3339 back. Formatting adds the zone offset to the seconds and lets
 * civilFromSeconds split the sum as if it were UTC; parsing runs the other way through
 * daysFromCivil and subtracts the offset. FromUnix and Add keep the nanoseconds in 0..999999999
 * and let the seconds carry the sign, which the fraction text and UnixMilli rely on.
 */
#include "internal/base/timefmt.h"

#include <time.h>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace base {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Rounds towards minus infinity, where C++ division rounds towards zero. One second before the
// epoch must fall on day -1: -1 / 86400 is 0, but floorDiv gives -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date. Done by hand rather
// than through timegm so year 1 (the zero Time) and year 9999 work whatever
// time_t can hold.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last and cannot shift the months before
  // it. January and February belong to the year before.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months from March run 31, 30, 31, 30, 31 days, 153 in five, which this division reproduces:
  // April 1 gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 1 March of year 0 to
  // 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromSeconds(int64_t secs) {
  int64_t days = floorDiv(secs, 86400);
  // The floored day leaves 0 to 86399 here, also for instants before 1970.
  int64_t rem = secs - days * 86400;
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // The corrections take out leap days before dividing by 365. Day 1460 is the leap day ending
  // year 3: 1460 / 365 would give 4, but (1460 - 1) / 365 gives 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; ParseRFC3339 checks it first.
unsigned daysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

std::string yearText(int64_t y) { return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y); }

// Writes v, below 10^n, as exactly n digits at at.
void putDigits(char* at, unsigned v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// ".5", ".123456789" or nothing.
std::string fraction(int32_t nsec) {
  if (nsec == 0) return "";
  char f[10];
  f[0] = '.';
  putDigits(f + 1, static_cast<unsigned>(nsec), 9);
  // Trimming zeros stops before the dot because nsec is not 0 here: 500000000 becomes
  // ".500000000", then ".5".
  size_t n = sizeof f;
  while (f[n - 1] == '0') --n;
  return std::string(f, n);
}

// The local zone's offset east of UTC at instant sec, in seconds. Instants the
// C library cannot place are taken as UTC rather than failing a message.
long localOffset(int64_t sec) {
  time_t tt = static_cast<time_t>(sec);
  // Where time_t is narrower than 64 bits, the cast can change the value; comparing back detects
  // that.
  if (static_cast<int64_t>(tt) != sec) return 0;
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::string format(Time t, long offset, bool nano) {
  Civil c = civilFromSeconds(t.sec + offset);
  std::string out;
  if (c.year >= 0 && c.year <= 9999) {
    // Replies carry many times: the common years are written by hand.
    char d[19] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
    putDigits(d, static_cast<unsigned>(c.year), 4);
    putDigits(d + 5, c.month, 2);
    putDigits(d + 8, c.day, 2);
    putDigits(d + 11, c.hour, 2);
    putDigits(d + 14, c.minute, 2);
    putDigits(d + 17, c.second, 2);
    // The array has no terminating nul, so its length must be passed.
    out.assign(d, sizeof d);
  } else {
    out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", yearText(c.year), c.month, c.day, c.hour, c.minute,
                      c.second);
  }
  if (nano) out += fraction(t.nsec);
  if (offset == 0) {
    out += 'Z';
  } else {
    // Zones whose offset has seconds (old local mean times) lose them here,
    // as RFC 3339 has no place for them.
    long minutes = offset / 60;
    // The sign comes from the whole minutes, so an offset of -30 seconds gives "+00:00" and not
    // "-00:00", which RFC 3339 reserves for an unknown local offset.
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

// On failure v may hold a partial number, so callers use it only after true.
bool digits(std::string_view s, size_t pos, size_t n, unsigned& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

// Accepts any nsec, negative too: (0, -1) becomes sec -1 and nsec 999999999.
Time Time::FromUnix(int64_t sec, int32_t nsec) {
  int64_t carry = floorDiv(nsec, kNanosPerSecond);
  Time t;
  t.sec = sec + carry;
  t.nsec = static_cast<int32_t>(nsec - carry * kNanosPerSecond);
  return t;
}

Time Time::FromUnixMilli(int64_t ms) {
  int64_t s = floorDiv(ms, 1000);
  return FromUnix(s, static_cast<int32_t>((ms - s * 1000) * 1000000));
}

// As nsec is never negative after FromUnix, this rounds down and undoes FromUnixMilli: -1 ms is
// stored as -1 s and 999000000 ns, giving -1000 + 999.
int64_t Time::UnixMilli() const { return sec * 1000 + nsec / 1000000; }

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  int64_t dsec = n / kNanosPerSecond;
  int64_t total = static_cast<int64_t>(nsec) + n % kNanosPerSecond;  // within (-1e9, 2e9)
  int64_t carry = floorDiv(total, kNanosPerSecond);
  Time t;
  t.sec = sec + dsec + carry;
  t.nsec = static_cast<int32_t>(total - carry * kNanosPerSecond);
  return t;
}

std::chrono::nanoseconds Time::Sub(Time other) const {
  // Spans beyond about 292 years exceed 64 bits of nanoseconds, so the product is 128 bits wide
  // and the result is clamped.
  __int128 d = static_cast<__int128>(sec - other.sec) * kNanosPerSecond + (nsec - other.nsec);
  if (d > INT64_MAX) return std::chrono::nanoseconds(INT64_MAX);
  if (d < INT64_MIN) return std::chrono::nanoseconds(INT64_MIN);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatRFC3339(Time t) { return format(t, 0, false); }

std::string FormatRFC3339Nano(Time t) { return format(t, 0, true); }

std::string FormatRFC3339Local(Time t, bool nano) { return format(t, localOffset(t.sec), nano); }

std::string ReplyTime(Time t) { return t.IsZero() ? std::string() : FormatRFC3339Nano(t); }

std::string ReplyTimeSeconds(Time t) { return t.IsZero() ? std::string() : FormatRFC3339(t); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error::New(fmt::format("parsing time {} as RFC 3339: {}", Quote(s), why));
  };
  constexpr std::string_view kForm =
      "it is not of the form YYYY-MM-DDThh:mm:ss, with an optional fraction, then Z or an offset such as "
      "+02:00";
  unsigned year, month, day, hour, minute, second;
  // The size test must come before s[4], as the fixed indexes up to 18 depend on it.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return fail(kForm);
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > daysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  size_t pos = 19;
  int32_t nsec = 0;
  // A dot without a digit after it is left in place and then refused as part of the zone.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    // After nine digits scale reaches 0, so further digits are read but add nothing: the fraction
    // is cut, not rounded.
    int scale = 100000000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
    }
  }

  std::string_view zone = s.substr(pos);
  int64_t offset = 0;
  if (zone != "Z" && zone != "z") {
    unsigned oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !digits(zone, 4, 2, om)) {
      return fail(zone.empty() ? std::string(kForm)
                               : "the time zone " + Quote(zone) + " is neither Z nor +hh:mm");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  // Local time minus offset is UTC: 02:00 at +02:00 is 00:00Z.
  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time::FromUnix(secs, nsec);
}

// The offset is looked up for t itself, so daylight saving follows the logged instant. The
// trailing blank lets the message follow directly.
std::string LogPrefix(Time t) {
  Civil c = civilFromSeconds(t.sec + localOffset(t.sec));
  return fmt::format("{}/{:02}/{:02} {:02}:{:02}:{:02} ", yearText(c.year), c.month, c.day, c.hour, c.minute,
                     c.second);
}

}  // namespace base
