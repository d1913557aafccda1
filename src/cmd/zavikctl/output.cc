#include "cmd/zavikctl/output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/html_safe.h"
#include "base/json.h"
#include "base/strings.h"

namespace zavik::ctl {

namespace {

// Strings as the answers carry them: JSON escapes, plus the characters that
// are unsafe when JSON ends up in HTML or JavaScript.
std::string quoteString(const std::string& s) {
  return EscapeJsonForHTML(Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// False when a number does not fit a double; such a document is not shown
// as JSON at all.
bool allFinite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!allFinite(item)) return false;
    }
  }
  return true;
}

void writeIndented(const Json& v, int depth, std::string& out) {
  const std::string inner(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string outer(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    std::vector<std::string> keys;
    for (const auto& [key, item] : v.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    out += "{\n";
    for (size_t i = 0; i < keys.size(); ++i) {
      out += inner + quoteString(keys[i]) + ": ";
      writeIndented(v.at(keys[i]), depth + 1, out);
      out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += outer + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out += inner;
      writeIndented(v[i], depth + 1, out);
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    out += outer + "]";
  } else if (v.is_string()) {
    out += quoteString(v.get<std::string>());
  } else if (v.is_number()) {
    out += FormatNumber(v.get<double>());
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else {
    out += "null";
  }
}

// Characters of s; a byte that starts no valid UTF-8 sequence counts as
// one, as terminals show it.
size_t characterCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : UTF8SequenceLength(s, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

}  // namespace

std::string FormatNumber(double v) {
  // The shortest digits that read back as v, from the scientific form
  // "-d.ddde+XX"; the fixed form is then built from them, so large values
  // end in zeros ("12345678901234567000") rather than in their exact binary
  // expansion.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  int exponent = std::stoi(sci.substr(e + 1));
  double magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // "1e+21", "1.5e-7": at least two exponent digits when positive.
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    std::string exp_text = std::to_string(exponent < 0 ? -exponent : exponent);
    if (exponent >= 0 && exp_text.size() < 2) exp_text = "0" + exp_text;
    return sign + mantissa + (exponent < 0 ? "e-" : "e+") + exp_text;
  }
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  if (static_cast<size_t>(point) >= digits.size()) {
    return sign + digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  }
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." +
         digits.substr(static_cast<size_t>(point));
}

Result<Json> parseBody(std::string_view body) {
  try {
    // Answers carry records a few levels below their top, each as deep as
    // the daemon accepts at most.
    return ParseJson(body, 2 * kMaxJsonDepth);
  } catch (const Json::exception&) {
    return Fail("json: number out of range");
  }
}

std::string prettyJSON(std::string_view body) {
  auto doc = parseBody(body);
  if (!doc || !allFinite(*doc)) return std::string(body) + "\n";
  std::string out;
  writeIndented(*doc, 0, out);
  return out + "\n";
}

std::string prettyValue(const Json& doc) {
  if (!allFinite(doc)) return doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::string out;
  writeIndented(doc, 0, out);
  return out + "\n";
}

std::string Pad(std::string_view value, size_t width) {
  std::string out = Printable(value);
  size_t count = characterCount(out);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string Cut(std::string_view value, size_t width) {
  std::string out = Printable(value);
  if (out.size() <= width) return out;
  return out.substr(0, width - 1) + "\u2026";
}

std::string OrDash(std::string_view value) { return value.empty() ? "-" : std::string(value); }

std::string OrDashIfBlank(std::string_view value) {
  return TrimSpace(value).empty() ? "-" : std::string(value);
}

std::string TableTime(Time t) { return FormatRFC3339(t); }

void Print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace zavik::ctl
