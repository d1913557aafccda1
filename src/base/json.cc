/*
 * Converts between JSON text and typed values, with readable errors in place of the parser's
 * exceptions. Encoding goes through Dump, which serialises, escapes for HTML and adds a newline.
 * Parsing first rejects blank or too deeply nested text, then runs the library's parser and
 * translates what it throws. The DecodeValue overloads move a parsed value into a typed variable,
 * and ObjectReader finds an object's members by key regardless of case. A failure comes back as a
 * Result, or is held by ObjectReader until Done.
 */
#include "base/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "base/html_safe.h"
#include "base/strings.h"

namespace zavik {

std::string EscapeJsonForHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

std::string Dump(const Json& v, int indent) {
  // An indent of -1 gives the compact form. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default handler would throw.
  return EscapeJsonForHTML(v.dump(indent, ' ', false, Json::error_handler_t::replace)) + "\n";
}

bool OnlySpace(std::string_view s) { return TrimSpace(s).empty(); }

// The parser's position points at the offending byte (1-based).
std::string SyntaxMessage(std::string_view text, size_t byte) {
  // For "{x}" the parser reports byte 2, which becomes offset 1 and names the x. A position past
  // the last byte means that the text ran out.
  size_t at = byte == 0 ? 0 : byte - 1;
  if (at >= text.size()) return "unexpected end of JSON input";
  unsigned char c = static_cast<unsigned char>(text[at]);
  std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                            : fmt::format("\\x{:02x}", c);
  return fmt::format("invalid character '{}' at offset {}", shown, at);
}

// Whether the first value of text nests objects and arrays deeper than
// maxDepth. Only the bracket structure is looked at; the parser judges the
// rest.
bool nestsDeeper(std::string_view text, int maxDepth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside a string are text, and an escaped quote does not end the string, so both
    // states are tracked.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With maxDepth 2, "[[1]]" passes and "[[[" is refused at its third bracket, before the
      // parser sees the text.
      if (++depth > maxDepth) return true;
    } else if (c == ']' || c == '}') {
      // Closing the outermost bracket ends the first value, so whatever follows it is not scanned.
      if (--depth <= 0) return false;
    }
  }
  return false;
}

Unexpected tooDeep(int maxDepth) {
  return Fail("json: nesting deeper than {} levels", maxDepth);
}

}  // namespace

std::string EncodeCompact(const Json& value) { return Dump(value, -1); }
std::string EncodeIndented(const Json& value) { return Dump(value, 2); }

Result<Json> ParseJson(std::string_view text, int maxDepth) {
  // Blank text gets this message directly, without a run of the parser.
  if (OnlySpace(text)) return Fail("unexpected end of JSON input");
  if (nestsDeeper(text, maxDepth)) return tooDeep(maxDepth);
  try {
    // The whole text must be one value; anything but space after it is a syntax error.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return Unexpected(Error(SyntaxMessage(text, e.byte)));
  } catch (const Json::exception&) {
    return Fail("json: number out of range");
  }
}

// Reads one value and ignores what follows it. Pass complete as false when text was cut at a size
// limit: running out of input is then reported as a body that is too large, not as malformed JSON.
Result<Json> ParseFirstValue(std::string_view text, bool complete, int maxDepth) {
  if (OnlySpace(text)) {
    if (complete) return Fail("EOF");
    return Fail("http: request body too large");
  }
  if (nestsDeeper(text, maxDepth)) return tooDeep(maxDepth);
  // Extraction from a stream stops after the first value, unlike Json::parse, which insists on
  // reaching the end.
  std::istringstream in{std::string(text)};
  Json value;
  try {
    in >> value;
    return value;
  } catch (const Json::parse_error& e) {
    size_t at = e.byte == 0 ? 0 : e.byte - 1;
    if (at >= text.size()) {
      if (complete) return Fail("unexpected EOF");
      return Fail("http: request body too large");
    }
    return Unexpected(Error(SyntaxMessage(text, e.byte)));
  } catch (const Json::exception&) {
    return Fail("json: number out of range");
  }
}

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

Unexpected TypeError(const Json& v, std::string_view field, std::string_view want) {
  std::string what(JsonTypeName(v));
  // Numbers are quoted in the message, so 300 gives "number 300", while the content of strings is
  // left out.
  if (v.is_number()) what += " " + v.dump();
  if (field.empty()) {
    return Fail("json: cannot unmarshal {} into value of type {}", what, want);
  }
  return Fail("json: cannot unmarshal {} into field {} of type {}", what, field, want);
}

Result<void> DecodeValue(const Json& v, std::string& out, std::string_view field) {
  // Null leaves out as it was and counts as success, so a default set beforehand survives. The
  // other typed overloads follow the same rule.
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get<std::string>();
  return {};
}

Result<void> DecodeValue(const Json& v, bool& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  out = v.get<bool>();
  return {};
}

Result<void> DecodeValue(const Json& v, int64_t& out, std::string_view field) {
  if (v.is_null()) return {};
  // The parser stores non-negative integers as unsigned, so the upper bound is checked before the
  // cast. 9223372036854775808 is one too large and would otherwise turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(v, field, "int64");
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!v.is_number_integer()) return TypeError(v, field, "int64");
  out = v.get<int64_t>();
  return {};
}

Result<void> DecodeValue(const Json& v, int& out, std::string_view field) {
  if (v.is_null()) return {};
  int64_t wide = 0;
  // Fractions, values beyond int64 and values beyond int all end in one error that names int. For
  // example, 3000000000 fits the wide variable but not a 32-bit int.
  if (!v.is_number_integer() || !DecodeValue(v, wide, field) ||
      wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return TypeError(v, field, "int");
  }
  out = static_cast<int>(wide);
  return {};
}

Result<void> DecodeValue(const Json& v, uint64_t& out, std::string_view field) {
  if (v.is_null()) return {};
  // Negative numbers and fractions are not stored as unsigned, so they fail here.
  if (!v.is_number_unsigned()) return TypeError(v, field, "uint64");
  out = v.get<uint64_t>();
  return {};
}

Result<void> DecodeValue(const Json& v, double& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, field, "float64");
  out = v.get<double>();
  return {};
}

Result<void> DecodeValue(const Json& v, Time& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "time");
  auto t = ParseRFC3339(v.get<std::string>());
  // The time parser's own error is passed on without the field name.
  if (!t) return Unexpected(t.error());
  out = *t;
  return {};
}

Result<void> DecodeValue(const Json& v, OffsetTime& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "time");
  auto t = ParseRFC3339Offset(v.get<std::string>());
  if (!t) return Unexpected(t.error());
  out = *t;
  return {};
}

Result<void> DecodeValue(const Json& v, Json& out, std::string_view field) {
  // Here null is copied like other values, so it overwrites what out held.
  out = v;
  return {};
}

Json EncodeValue(double v) {
  // Whole numbers are written as integers, so 3.0 becomes 3 and 2.5 stays a double. Below 1e15 a
  // double holds whole numbers exactly and the cast cannot overflow; infinities and NaN skip it.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return static_cast<int64_t>(v);
  }
  return v;
}

ObjectReader::ObjectReader(const Json& value, std::string_view record)
    : value_(value), record_(record) {
  if (!value_.is_null() && !value_.is_object()) {
    // The mismatch is kept for Done to report, since a constructor has no result to return.
    error_ = TypeError(value_, "", record_).error();
  }
}

// Keys differing just in case, such as "ID" and "id", both match, so the answer may hold several
// values. The pointers refer into value_ and must not outlive it.
std::vector<const Json*> ObjectReader::Matches(std::string_view key) const {
  std::vector<const Json*> out;
  // Null or a wrong type yields no matches, so it reads like an object without members.
  if (!value_.is_object()) return out;
  for (const auto& [k, v] : value_.items()) {
    if (EqualFold(k, key)) out.push_back(&v);
  }
  return out;
}

std::string ObjectReader::FieldName(std::string_view key) const {
  return record_.empty() ? std::string(key) : record_ + "." + std::string(key);
}

namespace internal {
void InvalidFieldList(const char* why) {
  // An invalid field list ends the process; it is not returned as an error.
  std::fprintf(stderr, "invalid JSON field list: %s\n", why);
  std::abort();
}
}  // namespace internal

bool ObjectReader::HasValue(std::string_view key) const {
  // One match that is not null is enough, so a null under another spelling does not hide it.
  for (const Json* v : Matches(key)) {
    if (!v->is_null()) return true;
  }
  return false;
}

Result<void> ObjectReader::Done() const {
  if (error_) return Unexpected(*error_);
  return {};
}

}  // namespace zavik
