// JSON text that is safe to embed in HTML or JavaScript, as the daemon's
// answers are written and as the control utility shows them.
#pragma once

#include <string>
#include <string_view>

namespace zavik {

// json with "<", ">" and "&" written as \u003c, \u003e and \u0026, and the
// line separators U+2028 and U+2029 as \u2028 and \u2029. Encoded JSON holds
// these bytes only inside strings, so the result is the same JSON value.
std::string EscapeJsonForHTML(std::string_view json);

}  // namespace zavik
