#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/strings.h"
#include "base/time.h"

namespace zavik {
namespace {

// The text of the one line a call to Logf wrote, without its time prefix.
template <class... Args>
std::string logged(fmt::format_string<Args...> format, Args&&... args) {
  ::testing::internal::CaptureStderr();
  Logf(format, std::forward<Args>(args)...);
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Split(out, '\n').size(), 2u) << out;  // one line, ended by its newline
  constexpr size_t kPrefix = sizeof("2026/12/14 05:45:55 ") - 1;
  EXPECT_GE(out.size(), kPrefix + 1);
  return out.substr(kPrefix, out.size() - kPrefix - 1);
}

// A value from elsewhere can neither start a line of its own, nor drive
// the terminal, nor make a line huge; the fixed text stays as written.
TEST(LogTest, ValuesAreEscapedAndCapped) {
  EXPECT_EQ(logged("remote jobs: poll: {}", std::string("backend HTTP 500: x\n2026/01/01 00:00:00 forged")),
            "remote jobs: poll: backend HTTP 500: x\\n2026/01/01 00:00:00 forged");
  EXPECT_EQ(logged("registration created device={} code={}", "dev\r\nX", std::string_view("\x1b[2J")),
            "registration created device=dev\\r\\nX code=\\x1b[2J");
  EXPECT_EQ(logged("heartbeat: {} {} {}", 42, 'c', "caf\xc3\xa9 \xc2\x9b"),
            "heartbeat: 42 c caf\xc3\xa9 \\u009b");

  const std::string huge(5 << 20, 'a');
  EXPECT_EQ(logged("heartbeat: backend unavailable: {}", huge),
            "heartbeat: backend unavailable: " + std::string(kMaxLogValueBytes, 'a') + "...[" +
                std::to_string(huge.size() - kMaxLogValueBytes) + " bytes cut]");
  const std::string exact(kMaxLogValueBytes, 'b');
  EXPECT_EQ(logged("x {}", exact), "x " + exact);

  // The cut never splits a character: "é" straddling the limit goes whole.
  std::string straddling(kMaxLogValueBytes - 1, 'a');
  straddling += "\xc3\xa9tail";
  EXPECT_EQ(LogValue(straddling), std::string(kMaxLogValueBytes - 1, 'a') + "...[6 bytes cut]");
}

// For the journal a line carries its syslog priority instead of a time.
TEST(LogTest, JournalLinesCarryTheirPriority) {
  struct Case {
    std::string text;
    bool fatal;
    std::string line;
  } cases[] = {
      {"zAvik Server stopped", false, "<6>zAvik Server stopped\n"},
      {"warning: job limits are not enforced", false, "<4>warning: job limits are not enforced\n"},
      {"load config x: invalid", true, "<3>load config x: invalid\n"},
      {"error: listen unix /run/x: bind", false, "<3>error: listen unix /run/x: bind\n"},
      {"a line\n", false, "<6>a line\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogLine(c.text, true, c.fatal), c.line);
  std::string timed = FormatLogLine("warning: x", false, false);
  EXPECT_EQ(timed.size(), sizeof("2026/12/14 05:45:55 ") - 1 + sizeof("warning: x"));
  EXPECT_EQ(timed.substr(4, 1) + timed.substr(7, 1), "//");
  EXPECT_TRUE(timed.ends_with(" warning: x\n"));
}

// Sizes and spans in lines are for people: binary units, one decimal
// only where the value is not whole, tenths of a second below a minute.
TEST(LogTest, SizesAndSpansReadForPeople) {
  struct {
    uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1 KiB"},
               {1536, "1.5 KiB"},
               {2ull << 30, "2 GiB"},
               {(1ull << 20) - 1, "1024.0 KiB"},
               {~0ull, "16.0 EiB"}};
  for (const auto& c : sizes) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;

  using std::chrono::milliseconds;
  struct {
    std::chrono::nanoseconds span;
    const char* text;
  } spans[] = {{milliseconds(-5), "0.0s"},      {milliseconds(99), "0.0s"},
               {milliseconds(250), "0.2s"},     {milliseconds(59999), "59.9s"},
               {milliseconds(60000), "1m00s"},  {milliseconds(725400), "12m05s"},
               {std::chrono::seconds(11045), "3h04m05s"}};
  for (const auto& c : spans) EXPECT_EQ(FormatDuration(c.span), c.text) << c.span.count();
}

}  // namespace
}  // namespace zavik
