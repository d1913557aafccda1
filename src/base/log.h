// The daemon's log: one line per event on standard error, prefixed with the
// local date and time ("2026/12/14 05:45:55 ") and nothing else; or, once
// LogToJournal(true), with the line's syslog priority ("<6>", "<4>" for a
// line that begins "warning: ", "<3>" for one that begins "error: " and for
// a fatal one) and no time, which
// the journal records itself. Safe for concurrent use: each line is written
// with a single write call.
//
// Values in a line often come from elsewhere (a backend's error body, a
// device ID a client sent, a path): Logf and Fatalf pass every text
// argument through LogValue, so no value can break the line, forge another
// one, drive the terminal or make the line huge. The fixed text of the
// format is written as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace zavik {

// Bytes of one value that a log line keeps.
inline constexpr size_t kMaxLogValueBytes = 512;

// The value as a log line shows it: at most its first kMaxLogValueBytes
// bytes (never half a UTF-8 character), made Printable (base/strings.h),
// followed by "...[N bytes cut]" when N bytes were left out.
std::string LogValue(std::string_view value);

void LogLine(std::string_view text);
[[noreturn]] void FatalLine(std::string_view text);

// Switches the form of every later line (see above).
void LogToJournal(bool on);

// The line as written: text with its time or priority and a newline.
std::string FormatLogLine(std::string_view text, bool journal, bool fatal);

namespace log_internal {

template <class T>
decltype(auto) Arg(T&& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return LogValue(std::string_view(v));
  } else {
    return std::forward<T>(v);
  }
}

}  // namespace log_internal

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(fmt::runtime(fmt::string_view(format)), log_internal::Arg(std::forward<Args>(args))...));
}

// Writes the line, then ends the process with status 1.
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(
      fmt::format(fmt::runtime(fmt::string_view(format)), log_internal::Arg(std::forward<Args>(args))...));
}

}  // namespace zavik
