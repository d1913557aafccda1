#include <set>

#include "base/strings.h"
#include "hardware/steps.h"

namespace zavik::hardware {

namespace {

// A line that with its newline exceeds this ends a scan of /proc/cpuinfo as
// if the file ended there.
constexpr size_t kMaxLine = 64 * 1024;

// Calls fn with each line of text (without its newline), stopping before an
// overlong line. A last line without a newline counts; an empty rest after
// the final newline does not.
template <class Fn>
void scanLines(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() >= kMaxLine) return;
    fn(line);
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string cpuModelOf(std::string_view cpuinfo) {
  std::string model;
  bool found = false;
  scanLines(cpuinfo, [&](std::string_view line) {
    if (found || !line.starts_with("model name")) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    model = std::string(TrimSpace(line.substr(colon + 1)));
    found = true;
  });
  return found ? model : "unknown";
}

std::string cpuModel(const sys::ProcFs& kernel) {
  auto text = kernel.ReadFile("/proc/cpuinfo");
  if (!text) return "unknown";
  return cpuModelOf(*text);
}

int64_t physicalCoresOf(std::string_view cpuinfo, int64_t logicalCPUs) {
  std::set<std::string> cores;
  std::string physicalID, coreID;
  auto endBlock = [&] {
    if (!physicalID.empty() && !coreID.empty()) cores.insert(physicalID + ":" + coreID);
    physicalID.clear();
    coreID.clear();
  };
  scanLines(cpuinfo, [&](std::string_view line) {
    if (line.empty()) {
      endBlock();
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "physical id") physicalID = value;
    if (key == "core id") coreID = value;
  });
  endBlock();
  if (cores.empty()) return logicalCPUs;
  return static_cast<int64_t>(cores.size());
}

int64_t physicalCores(const sys::ProcFs& kernel, int64_t logicalCPUs) {
  auto text = kernel.ReadFile("/proc/cpuinfo");
  if (!text) return 0;
  return physicalCoresOf(*text, logicalCPUs);
}

uint64_t memoryBytesOf(std::string_view meminfo) {
  for (const std::string& line : Split(meminfo, '\n')) {
    if (!line.starts_with("MemTotal:")) continue;
    std::vector<std::string> fields = Fields(line);
    if (fields.size() < 2) continue;
    uint64_t kib = 0;
    if (!parseUint(fields[1], kib)) return 0;
    return kib * 1024;
  }
  return 0;
}

uint64_t memoryBytes(const sys::ProcFs& kernel) {
  auto text = kernel.ReadFile("/proc/meminfo");
  if (!text) return 0;
  return memoryBytesOf(*text);
}

}  // namespace zavik::hardware
