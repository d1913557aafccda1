// Times as stored and transmitted: UTC, RFC 3339 with up to nine fractional
// digits (trailing zeros dropped), the zero time written as
// "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zavik {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time: "no time set". It lies outside the range of Time's clock
// arithmetic, so compare against it, never compute with it.
inline constexpr Time kZeroTime = Time::min();

inline bool IsZero(Time t) { return t == kZeroTime; }

Time Now();

// "2026-12-14T05:45:55.123456789Z"; kZeroTime gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);
// Whole seconds, no fraction: "2026-12-14T05:45:55Z".
std::string FormatRFC3339(Time t);
// "20261214T054555.123456789Z": the stamp of generated identifiers, always
// nine fractional digits.
std::string FormatIDStamp(Time t);

// Accepts RFC 3339 with an optional fraction of 1 to 9 digits and "Z" or a
// numeric offset; the result is in UTC. "0001-01-01T00:00:00Z" gives
// kZeroTime.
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
