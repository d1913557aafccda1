/*
 * Builds the GPU list from nvidia-smi, lspci and the AMD memory totals in sysfs. Entries from
 * nvidia-smi come first, and once it has reported one, the NVIDIA lines of lspci are dropped so
 * that a card is not listed twice. The sysfs totals are then handed to the AMD entries by
 * position. A source that gives nothing adds nothing.
 */
#include <cctype>

#include "base/strings.h"
#include "hardware/steps.h"

namespace zavik::hardware {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// True when s holds word with neither a letter nor a digit on either side:
// "[amd/ati]" and "ati technologies" do, "compatible" and "corporation" do not.
bool containsWord(std::string_view s, std::string_view word) {
  for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
    bool before = at > 0 && isAlnum(s[at - 1]);
    size_t end = at + word.size();
    bool after = end < s.size() && isAlnum(s[end]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

std::vector<GPU> nvidiaGPUsOf(std::string_view out) {
  std::vector<GPU> found;
  for (const std::string& raw : Split(out, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    std::vector<std::string> fields = Split(line, ',');
    GPU gpu{.Vendor = "NVIDIA", .Model = std::string(TrimSpace(fields[0]))};
    uint64_t mib = 0;
    // The figure is in MiB: "24576" becomes 24576 * 1048576 = 25769803776 bytes. An unreadable one
    // keeps the GPU in the list with its memory unset.
    if (fields.size() > 1 && parseUint(TrimSpace(fields[1]), mib)) gpu.MemoryBytes = mib * kMiB;
    found.push_back(std::move(gpu));
  }
  return found;
}

std::vector<GPU> lspciGPUsOf(std::string_view out, bool skipNvidia) {
  std::vector<GPU> found;
  for (const std::string& line : Split(out, '\n')) {
    std::string l = lower(line);
    if (l.find("vga compatible controller") == std::string::npos &&
        l.find("3d controller") == std::string::npos) {
      continue;
    }
    std::string vendor;
    // "ati" must match as a word: "vga compatible controller" contains those letters, so a plain
    // search would turn other vendors' cards into AMD.
    if (l.find("amd") != std::string::npos ||
        l.find("advanced micro devices") != std::string::npos || containsWord(l, "ati")) {
      vendor = "AMD";
    } else if (l.find("nvidia") != std::string::npos) {
      if (skipNvidia) continue;
      vendor = "NVIDIA";
    } else if (l.find("intel") != std::string::npos) {
      vendor = "Intel";
    } else {
      vendor = "GPU";
    }
    // The colons inside a bus address such as "01:00.0" have no space after them, so the first ":
    // " ends the device class.
    size_t sep = line.find(": ");
    std::string_view model = sep == std::string::npos
                                 ? std::string_view(line)
                                 : std::string_view(line).substr(sep + 2);
    found.push_back(GPU{.Vendor = vendor, .Model = std::string(TrimSpace(model))});
  }
  return found;
}

// Pairs by order: with two AMD entries and one total, the first gets it and the second keeps its
// value. Other vendors use up no total.
void assignAMDMemory(std::vector<GPU>& gpus, const std::vector<uint64_t>& vram) {
  size_t next = 0;
  for (GPU& gpu : gpus) {
    if (next == vram.size()) return;
    if (gpu.Vendor == "AMD") gpu.MemoryBytes = vram[next++];
  }
}

std::vector<uint64_t> amdVRAMBytes(const sys::ProcFs& kernel) {
  std::vector<uint64_t> values;
  for (const std::string& path : kernel.Glob("/sys/class/drm/card*/device/mem_info_vram_total")) {
    auto text = kernel.ReadFile(path);
    uint64_t bytes = 0;
    if (text && parseUint(TrimSpace(*text), bytes) && bytes != 0) values.push_back(bytes);
  }
  return values;
}

std::vector<GPU> gpus(const sys::Env& env) {
  std::vector<GPU> found = nvidiaGPUsOf(command(
      env, {"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}));
  size_t nvidiaCount = found.size();
  for (GPU& gpu : lspciGPUsOf(command(env, {"lspci"}), nvidiaCount > 0))
    found.push_back(std::move(gpu));
  assignAMDMemory(found, amdVRAMBytes(env.proc));
  return found;
}

}  // namespace zavik::hardware
