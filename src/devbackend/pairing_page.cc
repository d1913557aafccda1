/*
 * Builds the pairing page from a node's reported hardware and turns the posted form into a
 * resource policy. ReadPolicyForm parses the posted strings, Unfit holds the result to the
 * machine, and FormPolicy converts it to a policy in bytes. The limits printed on the page and
 * those Unfit enforces come from the same bounds table, so they agree. FormPolicy takes no
 * hardware, so a caller who wants the machine's limits kept has to ask Unfit as well. The
 * functions share no state and work on their arguments alone.
 */
#include "devbackend/pairing_page.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "devbackend/register_page.h"

namespace zavik::devbackend {

namespace {

using kainjow::mustache::data;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The whole text has to be one number in range: "12" gives 12, while "", "12x", " 12" and "+5"
// give 0. "-1" gives -1 for a signed T and 0 for an unsigned one, where from_chars takes no minus
// sign.
template <class T>
T parseNumber(const std::string& text) {
  T v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// The most a field may hold on this machine, and what that figure counts.
struct Bound {
  // The form field's name, which has to match the names in entered and in fieldsData's rows; both
  // look a bound up by it.
  std::string field;
  uint64_t max;
  std::string unit;  // "logical CPUs", "GiB of memory", ...
};

// The bounds the node itself holds a policy to, none for an unknown
// inventory: cores, threads and memory always (a figure it could not read
// is 0 and admits nothing), free storage and GPU memory only when known.
// Whole GiB are rounded down, so a field is above its bound exactly when
// its bytes exceed the machine's.
std::vector<Bound> bounds(const hardware::Info& hw) {
  std::vector<Bound> out;
  if (!HardwareKnown(hw)) return out;
  // Clamped before the cast, since -1 cast to uint64_t would be a huge bound that admits
  // everything.
  auto count = [](int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; };
  out.push_back({"cores", count(hw.PhysicalCores), "physical cores"});
  out.push_back({"threads", count(hw.LogicalCPUs), "logical CPUs"});
  out.push_back({"ram_gib", hw.MemoryBytes / kGiB, "GiB of memory"});
  if (hw.StorageFreeBytes > 0) {
    out.push_back({"storage_gib", hw.StorageFreeBytes / kGiB, "GiB of free storage"});
  }
  // Only the first GPU counts, because FormPolicy shares index 0 alone.
  if (!hw.GPUs.empty() && hw.GPUs[0].MemoryBytes > 0) {
    out.push_back({"vram_gib", hw.GPUs[0].MemoryBytes / kGiB, "GiB of memory on GPU 0"});
  }
  return out;
}

// What a field holds for the bounds: a negative count as 0, the VRAM only
// with the GPU shared.
uint64_t entered(const PolicyForm& f, const std::string& field) {
  auto count = [](int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; };
  if (field == "cores") return count(f.Cores);
  if (field == "threads") return count(f.Threads);
  if (field == "ram_gib") return f.RAMGiB;
  if (field == "storage_gib") return f.StorageGiB;
  // Reached for "vram_gib" by elimination. A new field in bounds needs its own line above, or its
  // bound would be compared with the VRAM.
  return f.GPU ? f.VRAMGiB : 0;
}

data flag(bool on) { return data(on ? data::type::bool_true : data::type::bool_false); }

// One decimal for reading, unlike the whole GiB of bounds: a machine with 7.5 GiB shows "7.5 GiB"
// here but gets 7 as its limit.
std::string gib(uint64_t bytes) {
  if (bytes == 0) return "unknown";
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

data hardwareData(const hardware::Info& hw) {
  data h;
  h.set("cpu_model", hw.CPUModel.empty() ? std::string("unknown") : hw.CPUModel);
  h.set("physical_cores", std::to_string(hw.PhysicalCores));
  h.set("logical_cpus", std::to_string(hw.LogicalCPUs));
  h.set("memory", gib(hw.MemoryBytes));
  h.set("storage", hw.StorageTotalBytes == 0
                       ? std::string("unknown")
                       : gib(hw.StorageFreeBytes) + " free of " + gib(hw.StorageTotalBytes));
  data gpus{data::type::list};
  for (size_t i = 0; i < hw.GPUs.size(); ++i) {
    const hardware::GPU& g = hw.GPUs[i];
    data item;
    // Numbered from 0, so "GPU 0" here is the GPU named in the VRAM limit.
    item.set("text", fmt::format("GPU {}: {} {}, {}", i, g.Vendor, g.Model,
                                 g.MemoryBytes == 0 ? std::string("memory unknown")
                                                    : gib(g.MemoryBytes)));
    gpus.push_back(item);
  }
  h.set("gpus", gpus);
  return h;
}

data machineData(const Pending& p) {
  data m;
  m.set("host_name", p.Hardware.Hostname.empty() ? std::string("(not reported)")
                                                 : p.Hardware.Hostname);
  m.set("device_id", p.DeviceID);
  // Left unset for an unknown inventory, so a mustache section on "hardware" renders nothing
  // instead of a table of zeros.
  if (HardwareKnown(p.Hardware)) m.set("hardware", hardwareData(p.Hardware));
  return m;
}

// The six number fields in page order, pre-filled to fit the machine when
// its hardware is known, else with the fixed suggestion 32/64/64/500/3/12.
data fieldsData(const hardware::Info& hw) {
  struct Row {
    const char* label;
    const char* name;
    int min;
    // fixed is the value suggested without an inventory, fitted the one taken from it.
    uint64_t fixed;
    uint64_t fitted;
  };
  const bool known = HardwareKnown(hw);
  auto positive = [](int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; };
  // With 16 cores but 2 logical CPUs the cores field is filled with 2, while its limit stays 16
  // from bounds. Jobs is filled with 1 on a known machine, and unknown free storage gives 0.
  const Row rows[] = {
      // Never more cores than threads, which the node would refuse.
      {"Physical cores", "cores", 0, 32,
       std::min(positive(hw.PhysicalCores), positive(hw.LogicalCPUs))},
      {"Threads", "threads", 1, 64, positive(hw.LogicalCPUs)},
      {"RAM GiB", "ram_gib", 1, 64, hw.MemoryBytes / kGiB},
      {"Storage GiB", "storage_gib", 0, 500, hw.StorageFreeBytes / kGiB},
      {"Concurrent jobs", "jobs", 1, 3, 1},
      {"VRAM GiB", "vram_gib", 0, 12, hw.GPUs.empty() ? 0 : hw.GPUs[0].MemoryBytes / kGiB},
  };
  const std::vector<Bound> limits = bounds(hw);
  data fields{data::type::list};
  for (const Row& r : rows) {
    data f;
    f.set("label", r.label);
    f.set("name", r.name);
    f.set("min", std::to_string(r.min));
    f.set("value", std::to_string(known ? r.fitted : r.fixed));
    // At most one bound carries a given name. Jobs has none, and neither has a figure that bounds
    // left out, so such a field gets no "limit" and the page can leave out the maximum and its
    // message together.
    for (const Bound& b : limits) {
      if (b.field != r.name) continue;
      data limit;
      limit.set("max", std::to_string(b.max));
      limit.set("over", fmt::format("more than this machine's {} {}", b.max, b.unit));
      f.set("limit", limit);
    }
    fields.push_back(f);
  }
  return fields;
}

}  // namespace

// A missing field reads as empty text and so as 0. Negative cores are kept as entered, so that
// Unfit can refuse them by name.
PolicyForm ReadPolicyForm(const std::map<std::string, std::string>& form) {
  auto field = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  return PolicyForm{.Cores = parseNumber<int64_t>(field("cores")),
                    .Threads = parseNumber<int64_t>(field("threads")),
                    .RAMGiB = parseNumber<uint64_t>(field("ram_gib")),
                    .StorageGiB = parseNumber<uint64_t>(field("storage_gib")),
                    .Jobs = parseNumber<int64_t>(field("jobs")),
                    .VRAMGiB = parseNumber<uint64_t>(field("vram_gib")),
                    .GPU = field("gpu") == "on"};
}

std::optional<resources::Policy> FormPolicy(const PolicyForm& f) {
  // Cores and storage may be 0 and still give a policy; these three may not.
  if (f.Threads <= 0 || f.RAMGiB == 0 || f.Jobs <= 0) return std::nullopt;
  resources::Policy p;
  p.Configured = true;
  p.CPUCores = f.Cores;
  p.CPUThreads = f.Threads;
  p.MemoryBytes = f.RAMGiB << 30;
  p.StorageBytes = f.StorageGiB << 30;
  p.MaxConcurrentJobs = f.Jobs;
  if (f.GPU) {
    p.GPUEnabled = true;
    p.GPUIndexes = {0};
    p.VRAMLimitBytes = f.VRAMGiB << 30;
  }
  return p;
}

bool HardwareKnown(const hardware::Info& hw) { return hw.LogicalCPUs > 0; }

// Returns the first objection only. The two checks before the loop need no inventory and so hold
// for an unknown machine too. Negative cores must be caught there, because entered counts them as
// 0.
std::optional<std::string> Unfit(const PolicyForm& f, const hardware::Info& hw) {
  if (f.Cores < 0) return fmt::format("cores {} is below 0", f.Cores);
  // Compared only when both are set. Cores 2 with threads 0 passes here, and FormPolicy then
  // yields no policy.
  if (f.Cores > 0 && f.Threads > 0 && f.Threads < f.Cores) {
    return fmt::format("threads {} is below cores {}", f.Threads, f.Cores);
  }
  for (const Bound& b : bounds(hw)) {
    // Strictly above: on a machine with 4 logical CPUs, 4 threads pass and 5 are refused.
    if (uint64_t v = entered(f, b.field); v > b.max) {
      return fmt::format("{} {} is more than the machine's {} {}", b.field, v, b.max, b.unit);
    }
  }
  // A machine without a GPU has no "vram_gib" bound, so the loop above cannot notice that one is
  // shared.
  if (f.GPU && HardwareKnown(hw) && hw.GPUs.empty()) return std::string("gpu is shared but the machine reports no GPU");
  return std::nullopt;
}

std::string RenderPairingPage(const std::string& code, const std::optional<Pending>& pairing) {
  kainjow::mustache::mustache page{std::string(kRegisterPage)};
  data d;
  d.set("code", code);
  // Without a pairing the empty inventory counts as unknown, so the fields get the fixed
  // suggestions and no limits.
  hardware::Info hw = pairing ? pairing->Hardware : hardware::Info{};
  if (pairing) d.set("machine", machineData(*pairing));
  d.set("fitted", flag(HardwareKnown(hw)));
  // An unknown inventory also has an empty GPU list, but that says nothing about the machine, so
  // known hardware is required first.
  d.set("no_gpu", flag(HardwareKnown(hw) && hw.GPUs.empty()));
  d.set("fields", fieldsData(hw));
  return page.render(d);
}

}  // namespace zavik::devbackend
