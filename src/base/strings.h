// Small text helpers shared by the packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zavik {

// The text in double quotes with quotes, backslashes and control characters
// escaped, as "%q" prints it in messages.
std::string Quote(std::string_view s);

bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
// Whitespace-separated fields; empty fields are dropped.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace zavik
