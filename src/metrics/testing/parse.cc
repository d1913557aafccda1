/*
 * Reads metrics text in one forward pass and stops at the first line that breaks the grammar.
 * Comment lines declare families in Exposition::types; each sample line is then read left to right
 * through one index, from name to labels, value and timestamp, and stored under a key rebuilt from
 * its unescaped parts. A sample is matched against the types gathered so far, so declarations must
 * come first.
 */
#include "metrics/testing/parse.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace zavik::metrics::testing {

namespace {

// The cast matters: std::isalpha is undefined for negative values, which a plain char can hold for
// bytes above 0x7f.
bool nameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool nameChar(char c) { return nameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// A metric (colons allowed) or label name at s[i...]; advances i.
bool readName(const std::string& s, size_t& i, std::string& out, bool label) {
  // On failure neither i nor out has changed; on success i is just past the name, and the caller
  // checks what follows.
  size_t start = i;
  if (i >= s.size() || !nameStart(s[i]) || (label && s[i] == ':')) return false;
  while (i < s.size() && nameChar(s[i]) && !(label && s[i] == ':')) ++i;
  out = s.substr(start, i - start);
  return true;
}

bool readNumber(const std::string& text, double& out) {
  if (text == "NaN") return out = std::numeric_limits<double>::quiet_NaN(), true;
  if (text == "+Inf") return out = std::numeric_limits<double>::infinity(), true;
  if (text == "-Inf") return out = -std::numeric_limits<double>::infinity(), true;
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // The end check refuses trailing characters, as in "1x". The finite check refuses other
  // spellings strtod takes, such as "inf", and overflow such as "1e999".
  return end == text.c_str() + text.size() && std::isfinite(out);
}

}  // namespace

double Exposition::at(const std::string& key) const {
  auto it = samples.find(key);
  return it == samples.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
}

Result<Exposition> Parse(const std::string& text) {
  Exposition out;
  if (text.empty() || text.back() != '\n') return Fail("the text does not end in a line feed");
  std::set<std::string> sampled;  // families that have had samples
  size_t number = 0;
  for (size_t pos = 0; pos < text.size();) {
    // Always finds one, because the text was checked to end in a line feed.
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++number;
    auto bad = [&](const std::string& why) { return Fail("line {}: {}: {}", number, why, line); };
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (line.starts_with("# HELP ")) {
        size_t i = 7;
        std::string name;
        // A name with no help text after it is accepted.
        if (!readName(line, i, name, false) || (i < line.size() && line[i] != ' ')) {
          return bad("bad HELP");
        }
        for (size_t k = i; k < line.size(); ++k) {
          if (line[k] == '\\' &&
              (k + 1 == line.size() || (line[k + 1] != '\\' && line[k + 1] != 'n'))) {
            return bad("bad escape in HELP");
          }
          // Steps over the escaped character, so the second backslash of a pair is not taken for
          // the start of another escape.
          if (line[k] == '\\') ++k;
        }
      } else if (line.starts_with("# TYPE ")) {
        size_t i = 7;
        std::string name;
        if (!readName(line, i, name, false) || i >= line.size() || line[i] != ' ') {
          return bad("bad TYPE");
        }
        // The whole rest of the line is the type, so a trailing blank makes it unknown.
        std::string type = line.substr(i + 1);
        if (type != "counter" && type != "gauge" && type != "summary" && type != "histogram" &&
            type != "untyped") {
          return bad("unknown type");
        }
        if (out.types.contains(name)) return bad("second TYPE");
        if (sampled.contains(name)) return bad("TYPE after samples");
        out.types[name] = type;
      }
      continue;  // other comments are allowed
    }
    size_t i = 0;
    std::string name;
    if (!readName(line, i, name, false)) return bad("bad metric name");
    std::string key = name;
    if (i < line.size() && line[i] == '{') {
      key += '{';
      ++i;
      bool first = true;
      while (i < line.size() && line[i] != '}') {
        if (!first) {
          if (line[i] != ',') return bad("labels not separated by a comma");
          ++i;
          // Leaves i on the brace, just as the loop's own end does, so the code after the loop
          // serves both.
          if (i < line.size() && line[i] == '}') break;  // a trailing comma is allowed
        }
        std::string label;
        if (!readName(line, i, label, true)) return bad("bad label name");
        if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return bad("bad label");
        i += 2;
        std::string value;
        for (;; ++i) {
          if (i >= line.size()) return bad("unterminated label value");
          char c = line[i];
          if (c == '"') break;
          if (c == '\\') {
            // Moves onto the escaped character; the loop's own increment then passes it.
            if (++i >= line.size()) return bad("unterminated label value");
            if (line[i] == 'n')
              value += '\n';
            else if (line[i] == '\\' || line[i] == '"')
              value += line[i];
            else
              return bad("bad escape in label value");
          } else {
            value += c;
          }
        }
        ++i;  // the closing quote
        // Labels keep their written order, so the same labels in another order make a different
        // key.
        key += (first ? "" : ",") + label + "=\"" + value + "\"";
        first = false;
      }
      if (i >= line.size()) return bad("unterminated labels");
      ++i;
      key += '}';
    }
    if (i >= line.size() || line[i] != ' ') return bad("no value");
    std::string rest = line.substr(i + 1);
    std::string value_text = rest.substr(0, rest.find(' '));
    double value = 0;
    if (!readNumber(value_text, value)) return bad("bad value");
    if (value_text.size() < rest.size()) {
      std::string stamp = rest.substr(value_text.size() + 1);
      char* end = nullptr;
      std::strtoll(stamp.c_str(), &end, 10);
      // The empty case needs its own test: strtoll then stops at the start, which is also the end.
      // It arises from a blank after the value with nothing behind it.
      if (stamp.empty() || end != stamp.c_str() + stamp.size()) return bad("bad timestamp");
    }
    std::string family = name;
    // An exact match wins; otherwise "x_sum" or "x_count" belongs to "x" if that is a summary.
    if (!out.types.contains(family)) {
      for (const char* suffix : {"_sum", "_count"}) {
        // For a name shorter than the suffix the subtraction wraps to a huge length and substr
        // returns the whole name; ends_with then refuses it.
        std::string base = name.substr(0, name.size() - std::string(suffix).size());
        // contains comes before the operator[] lookup, which would otherwise add an empty entry to
        // types.
        if (name.ends_with(suffix) && out.types.contains(base) && out.types[base] == "summary") {
          family = base;
        }
      }
    }
    if (!out.types.contains(family)) return bad("sample of an undeclared family");
    sampled.insert(family);
    // emplace keeps the existing entry and reports false, so "b 1" followed by "b 2" fails
    // whatever the values are.
    if (!out.samples.emplace(key, value).second) return bad("sample written twice");
  }
  return out;
}

}  // namespace zavik::metrics::testing
