/*
 * Converts between Time, a count of nanoseconds, and its text forms. Formatting splits an instant
 * into date and clock fields, which one helper prints with the separators of the wanted form;
 * parsing checks the text field by field, sums the seconds and clamps the result to Time's range.
 * The zero time bypasses this arithmetic in both RFC 3339 directions. Spans are printed by a
 * separate function that uses no calendar.
 */
#include "base/time.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/strings.h"

namespace zavik {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The clock counts from midnight of date and is never negative, also before 1970, since Split
// rounds down.
struct Parts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<nanoseconds> clock;
};

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The calendar date and clock time of t moved by offset. Worked out in whole
// seconds and a fraction apart, so the ends of Time's range do not overflow.
Parts Split(Time t, seconds offset = seconds(0)) {
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  // Division truncates toward zero, so instants before 1970 need a borrow: -1 ns gives sec 0 and
  // frac -1, which become -1 and 999999999, that is 1969-12-31T23:59:59.999999999.
  if (frac < 0) {
    frac += kNanosPerSecond;
    --sec;
  }
  std::chrono::sys_seconds local{seconds(sec) + offset};
  auto day = std::chrono::floor<days>(local);
  return Parts{std::chrono::year_month_day(day),
               std::chrono::hh_mm_ss<nanoseconds>(nanoseconds((local - day).count() * kNanosPerSecond + frac))};
}

// With "-" and ":" this gives "2026-12-14T05:45:55", with empty separators "20261214T054555". The
// fraction and the zone are left to the caller.
std::string DateTime(const Parts& p, std::string_view date_sep, std::string_view time_sep) {
  return fmt::format("{:04}{}{:02}{}{:02}T{:02}{}{:02}{}{:02}", static_cast<int>(p.date.year()),
                     date_sep, static_cast<unsigned>(p.date.month()), date_sep,
                     static_cast<unsigned>(p.date.day()), p.clock.hours().count(), time_sep,
                     p.clock.minutes().count(), time_sep, p.clock.seconds().count());
}

// Checks its own bounds, so it may be called before the length of s is known. On false, out may be
// unset or half built and must not be used.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string FormatRFC3339Nano(Time t) { return FormatRFC3339Nano(OffsetTime{.utc = t}); }

std::string FormatRFC3339Nano(const OffsetTime& t) {
  // Must come before Split: the zero time is Time's minimum and would otherwise print as a date in
  // 1677.
  if (IsZero(t.utc)) return "0001-01-01T00:00:00Z";
  Parts p = Split(t.utc, t.offset);
  std::string out = DateTime(p, "-", ":");
  auto frac = p.clock.subseconds().count();
  if (frac != 0) {
    // The padding keeps the place value: 5000000 ns becomes "005000000", then "005". frac is not
    // zero, so the trimming stops at a digit.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (t.offset == seconds(0)) return out + "Z";
  // The sign is printed apart from the size: -5400 s gives 90 minutes, hence "-01:30".
  auto minutes = std::chrono::abs(t.offset).count() / 60;
  return out + fmt::format("{}{:02}:{:02}", t.offset < seconds(0) ? '-' : '+', minutes / 60,
                           minutes % 60);
}

std::string FormatRFC3339(Time t) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  return DateTime(Split(t), "-", ":") + "Z";
}

std::string FormatIDStamp(Time t) {
  Parts p = Split(t);
  // Every field has a fixed width, so stamps compare as text in the order of their times.
  return fmt::format("{}.{:09}Z", DateTime(p, "", ""), p.clock.subseconds().count());
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto t = ParseRFC3339Offset(s);
  if (!t) return Unexpected(t.error());
  return t->utc;
}

Result<OffsetTime> ParseRFC3339Offset(std::string_view s) {
  auto bad = [&] { return Fail("parsing time {} as RFC 3339: not a valid time", Quote(s)); };
  int year, month, day, hour, minute, second;
  // The length test precedes every direct index. Twenty characters is the shortest valid form,
  // "2026-12-14T05:45:55Z", so s[19] can be read below as well.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    size_t n = pos - start;
    // A longer fraction is refused, not cut.
    if (n == 0 || n > 9) return bad();
    for (size_t i = start; i < pos; ++i) frac = frac * 10 + (s[i] - '0');
    // Scales to nanoseconds: ".25" reads as 25 and is multiplied by ten seven times, giving
    // 250000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Positive is east of UTC, so the offset is subtracted from the clock time below: "-05:30"
    // gives -19800, which moves the instant later.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // ok() refuses dates such as February 30. A leap second written as 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      frac == 0 && offset == 0) {
    return OffsetTime{};
  }
  // Whole seconds fit 64 bits for any four-digit year; the nanoseconds may
  // not, and are kept to Time's range.
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           seconds(second) - seconds(offset);
  // Year 9999 is about 2.5e20 ns, beyond the 9.2e18 of 64 bits, so the product needs 128 before it
  // is clamped.
  __int128 ns = static_cast<__int128>(t.time_since_epoch().count()) * kNanosPerSecond + frac;
  Time utc = ns > kLatestTime.time_since_epoch().count()     ? kLatestTime
             : ns < kEarliestTime.time_since_epoch().count() ? kEarliestTime
                                                             : Time(nanoseconds(static_cast<int64_t>(ns)));
  return OffsetTime{.utc = utc, .offset = seconds(offset)};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t tenths = std::max<int64_t>(d.count(), 0) / 100'000'000;
  // Tenths are cut, not rounded, so 59.99 s reads "59.9s" and never "60.0s".
  if (tenths < 600) return fmt::format("{}.{}s", tenths / 10, tenths % 10);
  const int64_t seconds = tenths / 10;
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  // 11045 s gives 3 hours, 184 % 60 = 4 minutes and 5 seconds: "3h04m05s".
  return fmt::format("{}h{:02}m{:02}s", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

}  // namespace zavik
