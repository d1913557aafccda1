// How the utility shows answers: pretty JSON and fixed-width tables.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"

namespace zavik::ctl {

// An answer body as one JSON document, nested at most twice kMaxJsonDepth
// deep. Never throws: a number too large for a double is an error like any
// malformed body.
Result<Json> parseBody(std::string_view body);

// parseBody, then the record's (or list's) decoding.
template <class T>
Result<void> decodeBody(std::string_view body, T& out) {
  auto doc = parseBody(body);
  if (!doc) return Unexpected(doc.error());
  return DecodeValue(*doc, out, "");
}

// The text printed for an answer body. A body that parses as JSON (any
// value) is re-encoded with two-space indentation, object members sorted by
// key bytes, "<", ">" and "&" in strings escaped as \u003c, \u003e, \u0026,
// and every number printed as the shortest form of a double (so integers
// above 2^53 lose their last digits). Any other body is returned unchanged.
// A newline follows in both cases.
std::string prettyJSON(std::string_view body);

// A value held here (a local record, a parsed answer) printed as
// prettyJSON prints a body.
std::string prettyValue(const Json& doc);

// The number as a double in its shortest decimal form: "42", "0.5",
// "9007199254740992", "1e+21", "1e-7".
std::string FormatNumber(double v);

// Every value shown outside JSON goes through Printable (base/strings.h),
// so an answer cannot move the cursor, recolour the screen or fake a row.

// The value, made Printable, padded on the right with blanks to width
// characters (UTF-8 characters, not bytes); a longer value is returned
// whole.
std::string Pad(std::string_view value, size_t width);

// The value made Printable; when longer than width bytes it becomes its
// first width-1 bytes and "…".
std::string Cut(std::string_view value, size_t width);

// "-" for an empty value.
std::string OrDash(std::string_view value);
// "-" for a value that is empty after trimming white space.
std::string OrDashIfBlank(std::string_view value);

inline std::string_view BoolText(bool b) { return b ? "true" : "false"; }

// A time in tables: UTC, RFC 3339 without fraction.
std::string TableTime(Time t);

// Writes text to out as it is.
void Print(std::FILE* out, std::string_view text);

}  // namespace zavik::ctl
