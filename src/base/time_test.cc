/*
 * Checks the time functions by reading text and comparing both the instant and the text formatted
 * from it, with most weight on the ends of the clock's range. Tables of cases feed one loop each,
 * and the failing input is printed with the message.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace zavik {
namespace {

TEST(TimeTest, FormatsAndParsesRFC3339) {
  auto t = ParseRFC3339("2026-12-14T05:45:55.120000000Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-12-14T05:45:55.12Z");
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-14T05:45:55Z");
  EXPECT_EQ(FormatIDStamp(*t), "20261214T054555.120000000Z");

  auto whole = ParseRFC3339("2026-12-14T05:45:55Z");
  ASSERT_TRUE(whole);
  EXPECT_EQ(FormatRFC3339Nano(*whole), "2026-12-14T05:45:55Z");

  // 06:45 at an offset of +01:00 is 05:45 UTC, and the single nanosecond must keep its leading
  // zeros.
  auto offset = ParseRFC3339("2026-12-14T06:45:55.000000001+01:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(FormatRFC3339Nano(*offset), "2026-12-14T05:45:55.000000001Z");
}

TEST(TimeTest, OffsetTimesKeepTheirOffset) {
  // Each text is parsed once and formatted twice: from the instant alone, which gives UTC, and
  // with its offset, which gives back the time as read. A lower-case "z" and "+00:00" both come
  // back as "Z".
  struct Case {
    const char* text;
    const char* utc;
    const char* kept;  // FormatRFC3339Nano of the offset time
  } cases[] = {
      {"2097-06-01T10:00:00+02:00", "2097-06-01T08:00:00Z", "2097-06-01T10:00:00+02:00"},
      {"2097-06-01T00:30:00.5-05:30", "2097-06-01T06:00:00.5Z", "2097-06-01T00:30:00.5-05:30"},
      {"2097-01-01T01:00:00+01:00", "2097-01-01T00:00:00Z", "2097-01-01T01:00:00+01:00"},
      {"2097-06-01T10:00:00z", "2097-06-01T10:00:00Z", "2097-06-01T10:00:00Z"},
      {"2097-06-01T10:00:00+00:00", "2097-06-01T10:00:00Z", "2097-06-01T10:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339Offset(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(t->utc), c.utc) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.kept) << c.text;
  }
  // The offset's hour needs two digits.
  EXPECT_FALSE(ParseRFC3339Offset("2097-06-01T10:00:00+2:00"));
}

TEST(TimeTest, ZeroTimeRoundTrips) {
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  auto t = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t);
  EXPECT_TRUE(IsZero(*t));
}

// Valid times beyond the nanosecond clock's range are kept at its ends
// rather than refused, and the ends format and read back unchanged.
TEST(TimeTest, FarOffTimesSaturate) {
  // The second and third cases lie one nanosecond past the latest instant and exactly on it. The
  // last is the zero time's instant written with an offset, which counts as a real time.
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"9999-12-31T23:59:59Z", kLatestTime},
      {"2262-04-11T23:47:16.854775808Z", kLatestTime},
      {"2262-04-11T23:47:16.854775807Z", kLatestTime},
      {"2300-01-01T00:00:00+05:00", kLatestTime},
      {"1000-01-01T00:00:00Z", kEarliestTime},
      {"0001-01-01T00:00:00.000000001Z", kEarliestTime},
      {"0001-01-01T01:00:00+01:00", kEarliestTime},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.text;
    // A clamped time must not read as "no time set".
    EXPECT_FALSE(IsZero(*t)) << c.text;
  }
  EXPECT_EQ(FormatRFC3339Nano(kLatestTime), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatRFC3339Nano(kEarliestTime), "1677-09-21T00:12:43.145224193Z");
  // Two hours past the latest instant does not fit in nanoseconds; this passes because the offset
  // is added in whole seconds.
  EXPECT_EQ(FormatRFC3339Nano(OffsetTime{.utc = kLatestTime, .offset = std::chrono::hours(2)}),
            "2262-04-12T01:47:16.854775807+02:00");
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(kEarliestTime)), kEarliestTime);
}

TEST(TimeTest, AddSecondsSaturates) {
  const Time base = *ParseRFC3339("2026-12-14T05:45:55Z");
  // Ten billion seconds exceeds the roughly 9.2 billion that the clock's nanoseconds can span, so
  // it is caught before any conversion. One second from either end fits the span and is caught by
  // the comparison with the limit instead.
  struct Case {
    Time from;
    int64_t seconds;
    Time want;
  } cases[] = {
      {base, 600, *ParseRFC3339("2026-12-14T05:55:55Z")},
      {base, -600, *ParseRFC3339("2026-12-14T05:35:55Z")},
      {base, 10'000'000'000, kLatestTime},
      {base, INT64_MAX, kLatestTime},
      {base, -10'000'000'000, kEarliestTime},
      {base, INT64_MIN, kEarliestTime},
      {kLatestTime, 1, kLatestTime},
      {kEarliestTime, -1, kEarliestTime},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddSeconds(c.from, c.seconds), c.want)
        << FormatRFC3339Nano(c.from) << " + " << c.seconds;
  }
  // AddSeconds is a template, so a second clock is tried as well.
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(AddSeconds(now, INT64_MAX), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(AddSeconds(now, 5), now + std::chrono::seconds(5));
}

TEST(TimeTest, RefusesMalformedTimes) {
  // The cases fail at different checks: too short, no zone, month 13, 30 February, an empty
  // fraction, ten fraction digits, and text after the zone.
  for (const char* bad : {"", "2026-12-14", "2026-12-14T05:45:55", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-12-14T05:45:55.Z",
                          "2026-12-14T05:45:55.1234567890Z", "2026-12-14T05:45:55Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace zavik
