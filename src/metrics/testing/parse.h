// A reader of the Prometheus text format (version 0.0.4) for tests: checks
// the grammar line by line and returns the samples.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace zavik::metrics::testing {

struct Exposition {
  // Family name to its TYPE.
  std::map<std::string, std::string> types;
  // Sample to value; the key is the name followed by its labels as
  // `{k="v",...}` in the order written, values unescaped.
  std::map<std::string, double> samples;

  // The value of a sample; NaN when there is none.
  double at(const std::string& key) const;
};

// Errors name the line: "line N: ...". Checked: metric and label names,
// quoted and escaped label values, numbers (and NaN, +Inf, -Inf), an
// optional integer timestamp, one TYPE per family given before its samples,
// every sample belonging to a declared family (summary samples by their
// "_sum" and "_count" suffixes), no sample written twice, and the final
// line feed.
Result<Exposition> Parse(const std::string& text);

}  // namespace zavik::metrics::testing
