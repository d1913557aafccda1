// The daemon's log: one line per event on standard error, prefixed with the
// local date and time ("2026/12/14 05:45:55 ") and nothing else. Safe for
// concurrent use: each line is written with a single write call.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zavik {

void LogLine(std::string_view text);
[[noreturn]] void FatalLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line, then ends the process with status 1.
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zavik
