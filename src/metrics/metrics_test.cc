/*
 * Checks the text that Writer produces by reading it back with testing::Parse, and checks that
 * reader separately against malformed input, since the round trip proves little if the reader is
 * lenient. A further test covers how CountJobEnd moves the counters reached through Global().
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "metrics/testing/parse.h"

namespace zavik::metrics {
namespace {

TEST(WriterTest, WritesWhatTheFormatReadsBack) {
  Writer w;
  w.Family("zavik_things_total", "counter", "Things, with a \\ and a\nline feed.")
      .Sample("zavik_things_total", uint64_t{3}, {{"kind", "plain"}})
      .Sample("zavik_things_total", uint64_t{4},
              {{"kind", "a \"quoted\" \\ value\nwith a line feed"}});
  w.Family("zavik_pass_seconds", "summary", "Passes.")
      .Sample("zavik_pass_seconds_sum", 0.25)
      .Sample("zavik_pass_seconds_count", uint64_t{2});
  w.Family("zavik_level", "gauge", "A level.")
      .Sample("zavik_level", int64_t{-7}, {{"a", "1"}, {"b", ""}})
      .Sample("zavik_level", std::nan(""), {{"a", "nan"}});
  std::string text = w.Take();
  auto parsed = testing::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << text;
  EXPECT_EQ(parsed->types.at("zavik_things_total"), "counter");
  EXPECT_EQ(parsed->types.at("zavik_pass_seconds"), "summary");
  // A missing sample reads as NaN, which equals nothing, so a lost or misnamed sample fails these
  // comparisons.
  EXPECT_EQ(parsed->at("zavik_things_total{kind=\"plain\"}"), 3);
  // Keys hold label values unescaped, so this one has bare quotes, a single backslash and a real
  // line feed, as passed to Sample above.
  EXPECT_EQ(parsed->at("zavik_things_total{kind=\"a \"quoted\" \\ value\nwith "
                       "a line feed\"}"),
            4);
  EXPECT_EQ(parsed->at("zavik_pass_seconds_sum"), 0.25);
  EXPECT_EQ(parsed->at("zavik_pass_seconds_count"), 2);
  EXPECT_EQ(parsed->at("zavik_level{a=\"1\",b=\"\"}"), -7);
  EXPECT_TRUE(std::isnan(parsed->at("zavik_level{a=\"nan\"}")));
  // Parse checks the escapes in HELP text but stores none of it, so the escaped form is looked for
  // in the raw output.
  EXPECT_NE(text.find("# HELP zavik_things_total Things, with a \\\\ and a\\nline feed.\n"),
            std::string::npos);
}

// The reader refuses what the format does not allow, so a test that reads
// the daemon's answer with it would notice a broken one.
TEST(ParseTest, RefusesBrokenText) {
  const char* cases[] = {
      "# TYPE a counter\na 1",                         // no final line feed
      "a 1\n",                                         // undeclared family
      "# TYPE a counter\na 1\n# TYPE a counter\n",     // second TYPE
      "# TYPE a counter\n# TYPE b gauge\nb 1\nb 2\n",  // sample twice
      "# TYPE a counter\na{x=\"1} 1\n",                // unterminated value
      "# TYPE a counter\na{x=\"\\q\"} 1\n",            // bad escape
      "# TYPE a counter\na{1x=\"1\"} 1\n",             // bad label name
      "# TYPE a counter\na one\n",                     // bad value
      "# TYPE a counter\na 1 12.5\n",                  // bad timestamp
      "# TYPE a meter\n",                              // unknown type
      "# TYPE 9a counter\n",                           // bad metric name
  };
  for (const char* text : cases) {
    EXPECT_FALSE(testing::Parse(text)) << text;
  }
  // The optional parts together: a comma after the last label, a timestamp, a plain comment and an
  // empty line.
  EXPECT_TRUE(testing::Parse("# TYPE a counter\na{x=\"1\",} 1 1700000000000\n# other\n\n"));
}

TEST(CountJobEndTest, CountsEndsOnly) {
  Counters& c = Global();
  // The counters outlive this test, so it compares differences from these starting values, not
  // absolute counts.
  uint64_t done = c.JobsCompleted, failed = c.JobsFailed, cancelled = c.JobsCancelled;
  for (const char* s : {"completed", "failed", "cancelled", "cancelled", "queued", "running", ""}) {
    CountJobEnd(s);
  }
  // "cancelled" is listed twice, hence 2 below; "queued" and "running" must move none of the
  // three.
  EXPECT_EQ(c.JobsCompleted - done, 1u);
  EXPECT_EQ(c.JobsFailed - failed, 1u);
  EXPECT_EQ(c.JobsCancelled - cancelled, 2u);
}

}  // namespace
}  // namespace zavik::metrics
