/*
 * Turns sinfo's listing of one line per node into the counts, sums and maxima of one partition.
 * QueryPartition builds the command with SinfoArgs, runs it through env and hands the standard
 * output to ParsePartition, which also works alone on given text. A node is added only after its
 * line has been checked, and one bad line fails the whole answer, so no partial figures come back.
 * The columns that SinfoArgs asks for and the field indices in ParsePartition have to change
 * together.
 */
#include "slurm/partition.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <set>

#include "base/strings.h"

namespace zavik::slurm {

namespace {

constexpr size_t kMaxLines = 100000;
constexpr std::chrono::seconds kSinfoTimeout{60};

// The whole string has to be a decimal number: "-5" fails at the sign, "4x" leaves a rest, and a
// value too large for 64 bits sets ec, so all three give nullopt.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The entries of a gres list, split at the commas outside parentheses.
std::vector<std::string_view> gresEntries(std::string_view gres) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= gres.size(); ++i) {
    // A comma is imagined past the end so that the last entry is pushed by the same branch.
    // "gpu:2,gpu:v100:1(S:0,1)" gives two entries, as the comma inside the parentheses is met at
    // depth 1.
    char ch = i < gres.size() ? gres[i] : ',';
    if (ch == '(') ++depth;
    if (ch == ')' && depth > 0) --depth;
    if (ch == ',' && depth == 0) {
      out.push_back(gres.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The GPUs of one node's gres ("gpu:a100:2(S:0-1),mps:100", "(null)").
Result<int64_t> gpusOf(std::string_view gres) {
  int64_t gpus = 0;
  for (std::string_view entry : gresEntries(gres)) {
    entry = entry.substr(0, entry.find('('));
    std::vector<std::string> parts = Split(entry, ':');
    if (parts.empty() || parts[0] != "gpu") continue;
    int64_t count = 1;
    // The count is the last part when that is a number. "gpu:a100" has a type there and counts
    // one, while a third part, as in "gpu:a100:lots", must be a number.
    if (parts.size() > 1) {
      if (auto n = number(parts.back())) {
        if (*n > 1u << 20) return Fail("gpu count {} is out of range", *n);
        count = static_cast<int64_t>(*n);
      } else if (parts.size() > 2) {
        return Fail("gpu count {} is not a number", Quote(parts.back()));
      }
    }
    gpus += count;
  }
  return gpus;
}

bool usable(std::string state) {
  std::transform(state.begin(), state.end(), state.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (state.ends_with('*')) return false;  // not responding
  // Prefixes cover a state's variants: "drain" matches both drained and draining, and a trailing
  // mark such as the one in "idle~" does not matter.
  for (std::string_view bad : {"down", "drain", "fail", "future", "unknown", "inval"}) {
    if (HasPrefix(state, bad)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> SinfoArgs(const std::string& partition) {
  return {kSinfo, "-h", "-N", "-p", partition, "-o", "%N|%c|%m|%G|%T"};
}

Result<Partition> ParsePartition(const std::string& partition, std::string_view out) {
  Partition p;
  p.name = partition;
  std::set<std::string> seen;
  std::vector<std::string> lines = Split(out, '\n');
  if (lines.size() > kMaxLines) return Fail("sinfo printed more than {} lines", kMaxLines);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = TrimSpace(lines[i]);
    if (line.empty()) continue;
    auto bad = [&](std::string_view why) {
      return Fail("sinfo line {}: {}: {}", i + 1, why, Quote(line.substr(0, 200)));
    };
    std::vector<std::string> f = Split(line, '|');
    if (f.size() != 5) return bad("want NODE|CPUS|MEMORY|GRES|STATE");
    auto cpus = number(f[1]);
    auto mib = number(f[2]);
    if (!cpus || *cpus > 1u << 24) return bad("CPUs are not a number");
    // The limit is 2^43 - 1 MiB, so the shift by 20 below stays under 2^63 and cannot overflow.
    if (!mib || *mib > std::numeric_limits<uint64_t>::max() >> 21) {
      return bad("memory is not a number");
    }
    auto gpus = gpusOf(f[3]);
    if (!gpus) return bad(gpus.error().message());
    // A repeated node is dropped only after its line was checked, so a malformed duplicate still
    // fails the answer.
    if (f[0].empty() || !seen.insert(f[0]).second) continue;
    Figures node{static_cast<int64_t>(*cpus), *mib << 20, *gpus};
    ++p.nodes;
    if (usable(f[4])) ++p.nodes_usable;
    p.total.cpus += node.cpus;
    p.total.memory_bytes += node.memory_bytes;
    p.total.gpus += node.gpus;
    p.largest_node.cpus = std::max(p.largest_node.cpus, node.cpus);
    p.largest_node.memory_bytes = std::max(p.largest_node.memory_bytes, node.memory_bytes);
    p.largest_node.gpus = std::max(p.largest_node.gpus, node.gpus);
  }
  if (p.nodes == 0) return Fail("slurm partition {} does not exist or has no nodes", partition);
  return p;
}

Result<Partition> QueryPartition(const sys::Env& env, std::stop_token stop,
                                 const std::string& partition) {
  sys::Command cmd;
  cmd.argv = SinfoArgs(partition);
  cmd.timeout = kSinfoTimeout;
  const std::string what = "sinfo -p " + partition;
  auto ran = env.Run(cmd, stop);
  if (!ran) return Unexpected(Wrap(ran.error(), "{}", what));
  if (!ran->Success()) {
    std::string err(TrimSpace(ran->err));
    std::string how = ran->timed_out ? "timed out" : ran->Describe();
    if (err.empty()) return Fail("{}: {}", what, how);
    return Fail("{}: {}: {}", what, how, err.substr(0, 512));
  }
  auto parsed = ParsePartition(partition, ran->out);
  if (!parsed) return Unexpected(Wrap(parsed.error(), "{}", what));
  return parsed;
}

}  // namespace zavik::slurm
