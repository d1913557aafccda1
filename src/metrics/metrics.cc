/*
 * Holds the process-wide counters and builds metrics text in one string. Family writes a family's
 * header and Sample adds its lines, so Family has to be called first; both return the writer for
 * chaining.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <cmath>

namespace zavik::metrics {

// Built on the first call, which the language makes safe across threads.
Counters& Global() {
  static Counters counters;
  return counters;
}

void CountJobEnd(std::string_view status) {
  Counters& c = Global();
  // Relaxed order is enough because each counter stands alone and guards no other data.
  if (status == "completed") c.JobsCompleted.fetch_add(1, std::memory_order_relaxed);
  if (status == "failed") c.JobsFailed.fetch_add(1, std::memory_order_relaxed);
  if (status == "cancelled") c.JobsCancelled.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// HELP text: backslash and line feed escaped.
void appendHelp(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
}

// Label values: backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view text) {
  // One pass over the input, so backslashes added here are not escaped again.
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
}

}  // namespace

Writer& Writer::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += fmt::format("# HELP {} ", name);
  appendHelp(out_, help);
  out_ += fmt::format("\n# TYPE {} {}\n", name, type);
  return *this;
}

void Writer::sampleStart(std::string_view name, Labels labels) {
  out_ += name;
  // Without labels the braces are left out entirely.
  if (labels.size() == 0) return;
  out_.push_back('{');
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out_.push_back(',');
    first = false;
    out_ += key;
    out_ += "=\"";
    appendLabelValue(out_, value);
    out_.push_back('"');
  }
  out_.push_back('}');
}

Writer& Writer::Sample(std::string_view name, double value, Labels labels) {
  sampleStart(name, labels);
  // The format spells these NaN, +Inf and -Inf, whereas fmt would print nan and inf.
  if (std::isnan(value))
    out_ += " NaN\n";
  else if (std::isinf(value))
    out_ += value > 0 ? " +Inf\n" : " -Inf\n";
  else
    out_ += fmt::format(" {}\n", value);
  return *this;
}

// Integers have their own overloads because a double cannot hold each one above 2^53, such as
// 9007199254740993.
Writer& Writer::Sample(std::string_view name, uint64_t value, Labels labels) {
  sampleStart(name, labels);
  out_ += fmt::format(" {}\n", value);
  return *this;
}

Writer& Writer::Sample(std::string_view name, int64_t value, Labels labels) {
  sampleStart(name, labels);
  out_ += fmt::format(" {}\n", value);
  return *this;
}

}  // namespace zavik::metrics
