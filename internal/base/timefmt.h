// Instants and their text forms. Replies, files and logs all write time in
// RFC 3339; the zero Time stands for "not set", which replies show as an
// empty text and records as year 1 (0001-01-01T00:00:00Z).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// Unix seconds of 0001-01-01T00:00:00Z, the instant the zero Time stands at.
inline constexpr int64_t kZeroSec = -62135596800;

struct Time {
  int64_t sec = kZeroSec;  // seconds since 1970-01-01T00:00:00Z, floored
  int32_t nsec = 0;        // 0..999999999, always added to sec

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }

  static Time Now();
  // nsec outside 0..999999999 is carried into the seconds.
  static Time FromUnix(int64_t sec, int32_t nsec = 0);
  static Time FromUnixMilli(int64_t ms);
  int64_t UnixMilli() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other; held at the largest or smallest duration when the
  // difference does not fit (as between the zero Time and today).
  std::chrono::nanoseconds Sub(Time other) const;

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;
};

// UTC to the second: "2026-10-19T08:05:03Z".
std::string FormatRFC3339(Time t);

// UTC with the fraction of a second, trailing zeros dropped and the point
// left out when the fraction is zero: "2026-10-19T08:05:03.5Z".
std::string FormatRFC3339Nano(Time t);

// The same in the machine's local zone (TZ as the C library reads it), with
// the offset as "+02:00" or "-05:30", or "Z" when it is zero.
std::string FormatRFC3339Local(Time t, bool nano);

// A time as tool replies give it: "" when unset, else FormatRFC3339Nano.
std::string ReplyTime(Time t);
// The same to the second: "" when unset, else FormatRFC3339.
std::string ReplyTimeSeconds(Time t);

// Reads YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm); 't' and 'z' are
// accepted for 'T' and 'Z'. Fraction digits past the ninth are ignored.
Result<Time> ParseRFC3339(std::string_view s);

// The log line prefix in local time: "2026/10/19 08:05:03 ".
std::string LogPrefix(Time t);

}  // namespace base
