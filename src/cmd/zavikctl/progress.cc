/*
 * Turns byte counts and elapsed time into one status line and redraws it in place.
 * ProgressLine::Update decides whether to draw and leaves the wording to FormatProgress; the
 * destructor erases whatever was drawn.
 */
#include "cmd/zavikctl/progress.h"

#include <fmt/format.h>

#include <cmath>

namespace zavik::ctl {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr double kMinElapsedForRate = 0.5;

// Divides by 1024 until the value is below 1024 or the units run out, so 1536 gives "1.5 KiB" and
// very large counts stay in TiB.
std::string human(uint64_t n) {
  constexpr uint64_t kKiB = 1024;
  if (n < kKiB) return fmt::format("{} B", n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / kKiB;
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) v /= 1024, ++u;
  return fmt::format("{:.1f} {}", v, units[u]);
}

// Rounds up, so a remainder of 0.2 seconds shows as "1s", not "0s".
std::string duration(double seconds) {
  auto s = static_cast<uint64_t>(std::ceil(seconds));
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
}

}  // namespace

std::string FormatProgress(uint64_t sent, uint64_t total, std::chrono::duration<double> elapsed) {
  std::string line = "sent " + human(sent);
  if (total > 0) {
    // A file that grew while being sent can push sent past total; the clamp keeps the share at
    // 100%.
    uint64_t shown = std::min(sent, total);
    line += fmt::format(" of {} ({}%)", human(total), shown * 100 / total);
  }
  double secs = elapsed.count();
  // Leaving here when sent is 0 also keeps the rate above zero for the division below.
  if (secs < kMinElapsedForRate || sent == 0) return line;
  double rate = static_cast<double>(sent) / secs;
  line += fmt::format(", {}/s", human(static_cast<uint64_t>(rate)));
  if (total > sent)
    line += fmt::format(", {} left", duration(static_cast<double>(total - sent) / rate));
  return line;
}

ProgressLine::ProgressLine(std::FILE* out, uint64_t total) : out_(out), total_(total) {}

ProgressLine::~ProgressLine() {
  if (!any_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
}

void ProgressLine::Update(uint64_t sent) {
  auto now = Clock::now();
  // The last update skips the time limit so that the line reaches 100%. With an unknown total (0)
  // nothing counts as done.
  bool done = total_ > 0 && sent >= total_;
  if (any_ && !done && now - drawn_ < kRedraw) return;
  drawn_ = now;
  any_ = true;
  std::string line = FormatProgress(sent, total_, now - start_);
  std::fprintf(out_, "\r\033[K%s", line.c_str());
  std::fflush(out_);
}

}  // namespace zavik::ctl
