#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

#include "base/strings.h"

namespace zavik {

std::string LogValue(std::string_view value) {
  if (value.size() <= kMaxLogValueBytes) return Printable(value);
  // value[keep] is the first byte cut. UTF-8 characters have at most four bytes, so three steps
  // back suffice; a limit falling two bytes into a character moves keep back by 2, and those bytes
  // count as cut.
  size_t keep = kMaxLogValueBytes;
  // Back to the start of a character cut in two.
  for (int k = 0; k < 3 && keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xc0) == 0x80;
       ++k) {
    --keep;
  }
  return fmt::format("{}...[{} bytes cut]", Printable(value.substr(0, keep)), value.size() - keep);
}

namespace {

std::atomic<bool> toJournal{false};

void writeLine(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line or be interrupted by a signal; both continue with the
  // rest. Other errors drop it.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void LogToJournal(bool on) { toJournal.store(on); }

std::string FormatLogLine(std::string_view text, bool journal, bool fatal) {
  std::string line;
  if (journal) {
    // syslog priorities: 3 error, 4 warning, 6 informational.
    line = fatal || text.starts_with("error: ") ? "<3>"
           : text.starts_with("warning: ")          ? "<4>"
                                                    : "<6>";
  } else {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec);
  }
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void LogLine(std::string_view text) { writeLine(FormatLogLine(text, toJournal.load(), false)); }

// The line is already written when _exit ends the process, which skips atexit handlers and static
// destructors.
void FatalLine(std::string_view text) {
  writeLine(FormatLogLine(text, toJournal.load(), true));
  ::_exit(1);
}

}  // namespace zavik
