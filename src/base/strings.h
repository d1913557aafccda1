// Small text helpers shared by the packages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zavik {

// The text in double quotes with quotes, backslashes and control characters
// escaped, as "%q" prints it in messages.
std::string Quote(std::string_view s);

// The text as it may reach a terminal or a log: control characters (C0,
// DEL, C1) and bytes that are not UTF-8 are written as escapes ("\n", "\t",
// "\x1b", "\u009b"), so the text cannot move a cursor, recolour a screen,
// open a link or start a new line. Everything else is kept.
std::string Printable(std::string_view s);

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at s[i], or 0 when none starts there.
size_t UTF8SequenceLength(std::string_view s, size_t i);

bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
// Whitespace-separated fields; empty fields are dropped.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Whether s can name a shell variable: ASCII letters, digits and '_', not
// starting with a digit, not empty.
bool IsShellName(std::string_view s);

// A byte count in binary units for people: "512 B", "4 GiB", "1.5 MiB"
// (one decimal when the count is not a whole number of the unit).
std::string FormatBytes(uint64_t bytes);
// A byte count as a refusal names it: FormatBytes, followed by the exact
// count when that is not a whole number of the unit ("2.5 GiB (2684354560
// bytes)"), so a figure one byte over a limit never reads as the limit.
std::string FormatExactBytes(uint64_t bytes);

}  // namespace zavik
