/*
 * Pins the exact text zavikctl prints: JSON bodies through prettyJSON, numbers through
 * FormatNumber, table cells through Printable, Pad and Cut, and URL path pieces through Segment.
 * Expected strings are compared whole, so a change of spacing, escaping or number form fails here.
 */
#include "cmd/zavikctl/output.h"

#include <gtest/gtest.h>

#include "cmd/zavikctl/app.h"

namespace zavik::ctl {
namespace {

// The members arrive unsorted so that the sorting shows. 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so it comes out ending in 992.
TEST(PrettyJSONTest, SortsKeysEscapesAndPrintsNumbersAsDoubles) {
  std::string body =
      R"({"b": [1, 2.50, {}], "a": "<x&y>", "big": 9007199254740993, "e": 1e21,)"
      R"( "small": 0.0000001, "neg": -3, "n": null, "t": true, "empty": [], "nested": {"z": 1, "y": false}})";
  EXPECT_EQ(prettyJSON(body),
            "{\n"
            "  \"a\": \"\\u003cx\\u0026y\\u003e\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"big\": 9007199254740992,\n"
            "  \"e\": 1e+21,\n"
            "  \"empty\": [],\n"
            "  \"n\": null,\n"
            "  \"neg\": -3,\n"
            "  \"nested\": {\n"
            "    \"y\": false,\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"small\": 1e-7,\n"
            "  \"t\": true\n"
            "}\n");
}

// A body that parses is encoded afresh, so the newline in "null\n" is not doubled. One that does
// not parse, such as the cut-off object or 1e400, which overflows a double, comes back as it was
// with a newline added.
TEST(PrettyJSONTest, ScalarsAndNonJSON) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"null\n", "null\n"},
      {"\"text\"", "\"text\"\n"},
      {"123456789012", "123456789012\n"},
      {"100000000000000000000", "100000000000000000000\n"},
      {"\"\\u2028\\t\"", "\"\\u2028\\t\"\n"},
      {"plain text", "plain text\n"},
      {"{\"cut\":", "{\"cut\":\n"},
      {"", "\n"},
      {"1e400", "1e400\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyJSON(c.body), c.want) << c.body;
}

// The cases sit on both sides of the switch to an exponent: 0.000001 and 1e20 are written out,
// 0.0000001 and 1e21 are not. Digits beyond the shortest form turn into zeros, as in
// 12345678901234567000.
TEST(FormatNumberTest, ShortestDigitsOfADouble) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {42, "42"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {9007199254740993.0, "9007199254740992"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v), c.want) << c.want;
}

// The NUL case passes its length because a plain literal would end at the NUL. "\x9b" "2J" is
// split so that the 2 is not read as another hex digit.
TEST(TableTest, PrintableEscapesWhatATerminalWouldObey) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text / with-punctuation", "plain text / with-punctuation"},
      {"caf\u00e9 \u2026 \u2713", "caf\u00e9 \u2026 \u2713"},  // UTF-8 is kept
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},  // C1 control as UTF-8
      {"raw\x9b" "2J", "raw\\x9b2J"},        // a lone byte that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.out) << c.in;
  // Widths count what is printed.
  EXPECT_EQ(Pad("\x1b", 6), "\\x1b  ");
}

// Cutting 45 bytes to 44 leaves 43 bytes and "…", which is 46 bytes but 44 characters, so Pad to
// 44 then adds nothing.
TEST(TableTest, PadCountsCharactersAndCutCountsBytes) {
  EXPECT_EQ(Pad("ab", 4), "ab  ");
  EXPECT_EQ(Pad("abcdef", 4), "abcdef");
  EXPECT_EQ(Pad("\u00e9\u2026", 4), "\u00e9\u2026  ");  // 2 characters, 5 bytes
  EXPECT_EQ(Pad("\xff", 5), "\\xff ");                 // a stray byte is shown escaped
  std::string id45(45, 'x');
  EXPECT_EQ(Cut(id45, 44), std::string(43, 'x') + "\u2026");
  EXPECT_EQ(Cut(std::string(44, 'x'), 44), std::string(44, 'x'));
  EXPECT_EQ(Pad(Cut(id45, 44), 44), std::string(43, 'x') + "\u2026");
  EXPECT_EQ(OrDash(""), "-");
  EXPECT_EQ(OrDash(" "), " ");
  EXPECT_EQ(OrDashIfBlank(" \t"), "-");
  EXPECT_EQ(TableTime(kZeroTime), "0001-01-01T00:00:00Z");
}

// A segment of dots alone is escaped because URL handling would resolve "." and ".." as steps in
// the path. In "../registration/poll" escaping the slashes is enough, since the dots are then part
// of a longer name.
TEST(SegmentTest, KeepsIdentifiersAndEscapesEverythingElse) {
  EXPECT_EQ(Segment("job-fastp-20260101T000000.1Z_a~"), "job-fastp-20260101T000000.1Z_a~");
  EXPECT_EQ(Segment("../registration/poll"), "..%2Fregistration%2Fpoll");
  EXPECT_EQ(Segment(".."), "%2E%2E");
  EXPECT_EQ(Segment("."), "%2E");
  EXPECT_EQ(Segment("a b?c#d%"), "a%20b%3Fc%23d%25");
}

}  // namespace
}  // namespace zavik::ctl
