// Times as stored and transmitted: UTC, RFC 3339 with up to nine fractional
// digits (trailing zeros dropped), the zero time written as
// "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zavik {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time: "no time set". It lies outside the range of Time's clock
// arithmetic, so compare against it, never compute with it.
inline constexpr Time kZeroTime = Time::min();

inline bool IsZero(Time t) { return t == kZeroTime; }

// The latest and the earliest instants Time holds (about 2262-04-11 and
// 1677-09-21); the earliest is one nanosecond after the zero time.
inline constexpr Time kLatestTime = Time::max();
inline constexpr Time kEarliestTime = Time::min() + std::chrono::nanoseconds(1);

// t plus the given number of seconds (negative goes back), saturating at
// the ends of the clock's range instead of overflowing: the result is never
// above the clock's maximum nor at its minimum (for Time, the zero time).
// Use it wherever a duration read from input is added to a time point.
template <class Clock, class Duration>
std::chrono::time_point<Clock, Duration> AddSeconds(std::chrono::time_point<Clock, Duration> t,
                                                    int64_t seconds) {
  using TimePoint = std::chrono::time_point<Clock, Duration>;
  constexpr TimePoint latest = TimePoint::max();
  constexpr TimePoint earliest = TimePoint::min() + Duration(1);
  constexpr int64_t span = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (seconds > span) return latest;
  if (seconds < -span) return earliest;
  const Duration d = std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds));
  if (d > Duration::zero() && t > latest - d) return latest;
  if (d < Duration::zero() && t < earliest - d) return earliest;
  return t + d;
}

Time Now();

// "2026-12-14T05:45:55.123456789Z"; kZeroTime gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);
// Whole seconds, no fraction: "2026-12-14T05:45:55Z".
std::string FormatRFC3339(Time t);
// "20261214T054555.123456789Z": the stamp of generated identifiers, always
// nine fractional digits.
std::string FormatIDStamp(Time t);

// A span for people, to the tenth of a second: "0.3s", "42.0s", "12m05s",
// "3h04m05s"; a negative span reads as "0.0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Accepts RFC 3339 with an optional fraction of 1 to 9 digits and "Z" or a
// numeric offset; the result is in UTC. "0001-01-01T00:00:00Z" gives
// kZeroTime. Any other valid time outside Time's range is kept at the
// nearer end of it: "9999-12-31T23:59:59Z" gives kLatestTime, so a far-off
// expiry still reads as far off, and "1000-01-01T00:00:00Z" kEarliestTime.
Result<Time> ParseRFC3339(std::string_view text);

// An instant together with the UTC offset it was written with, for times
// that are shown as they were read rather than converted to UTC.
struct OffsetTime {
  Time utc = kZeroTime;
  std::chrono::seconds offset{0};  // east of UTC

  friend bool operator==(const OffsetTime&, const OffsetTime&) = default;
};

inline bool IsZero(const OffsetTime& t) { return IsZero(t.utc); }

// As ParseRFC3339, keeping the offset: "2097-06-01T10:00:00+02:00" gives
// the instant 08:00 UTC with an offset of two hours. "Z" is offset zero.
Result<OffsetTime> ParseRFC3339Offset(std::string_view text);

// The local clock time at the offset, then "Z" for offset zero or "+hh:mm"
// / "-hh:mm": "2097-06-01T10:00:00+02:00". The zero time gives
// "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(const OffsetTime& t);

}  // namespace zavik
