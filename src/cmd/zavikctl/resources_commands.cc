// resources: the share of the machine that jobs may use.
#include <charconv>

#include "base/strings.h"
#include "cmd/zavikctl/bytes.h"
#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/local.h"

namespace zavik::ctl {

namespace {

// The GPU fields of the policy from --gpu.
Outcome<void> applyGPUOption(const std::string& gpu, Json& policy, const sys::Env& env) {
  // Only the switch is written here; no gpu_indexes key goes into the policy.
  if (gpu == "none") {
    policy["gpu_enabled"] = false;
    return {};
  }
  policy["gpu_enabled"] = true;
  std::vector<int64_t> indexes;
  // "all" is spelled out as the indexes of the GPUs found on this machine: with three of them the
  // policy gets 0, 1 and 2.
  if (gpu == "all") {
    size_t n = LocalHardware(env).GPUs.size();
    for (size_t i = 0; i < n; ++i) indexes.push_back(static_cast<int64_t>(i));
  } else {
    for (const std::string& piece : Split(gpu, ',')) {
      std::string_view digits = TrimSpace(piece);
      int64_t index = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // from_chars accepts a minus sign and stops quietly at the first character that is not a
      // digit. Hence the separate tests: "-1" fails on its sign, "1x" because ptr is not at the
      // end, and "0,,1" on its empty piece.
      if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
          ptr != digits.data() + digits.size()) {
        return fail("--gpu must be none, all, or comma-separated GPU indexes such as 0,1");
      }
      indexes.push_back(index);
    }
  }
  // An empty list is left out of the policy instead of being sent as an empty array.
  if (!indexes.empty()) policy["gpu_indexes"] = indexes;
  return {};
}

// Reads and checks the options, builds the whole policy and sends it in one PUT. A bad option
// returns before the request, so nothing is changed by a half-valid command.
Status resourcesSet(const Args& args, const Streams& io) {
  FlagSet flags("resources set");
  int64_t cores = 0, threads = 0, cpu = 0, jobs = 0;
  std::string ram, storage_size, gpu, vram;
  flags.Int("cores", &cores, 0, "shared physical CPU cores (optional)");
  flags.Int("threads", &threads, 0, "shared logical CPU threads");
  flags.Int("cpu", &cpu, 0, "deprecated alias for --threads");
  flags.String("ram", &ram, "", "shared RAM, e.g. 64GiB");
  flags.String("storage", &storage_size, "", "shared storage, e.g. 500GiB");
  flags.Int("jobs", &jobs, 0, "maximum concurrent jobs");
  flags.String("gpu", &gpu, "none", "none or all");
  flags.String("vram", &vram, "", "optional VRAM limit");
  if (auto r = parseOptions(flags, args); !r) return std::unexpected(r.error());

  // ram and storage go through parseBytes even when the option was not given; vram is parsed only
  // when it has text.
  auto memory = parseBytes(ram);
  if (!memory) return fail("ram: " + memory.error().message());
  auto storage_bytes = parseBytes(storage_size);
  if (!storage_bytes) return fail("storage: " + storage_bytes.error().message());
  uint64_t vram_bytes = 0;
  if (!vram.empty()) {
    auto parsed = parseBytes(vram);
    if (!parsed) return fail("vram: " + parsed.error().message());
    vram_bytes = *parsed;
  }
  // --threads wins over its old alias: with --threads 8 --cpu 4 the policy says 8, and --cpu
  // counts only while threads is 0.
  if (threads == 0 && cpu > 0) threads = cpu;

  // The resource policy record, keys in its field order.
  Json policy = Json::object();
  policy["configured"] = true;
  // 0 stands for "not given" and leaves the key out, whereas cpu_threads and max_concurrent_jobs
  // are sent even when 0.
  if (cores != 0) policy["cpu_cores"] = cores;
  policy["cpu_threads"] = threads;
  policy["memory_bytes"] = *memory;
  policy["storage_bytes"] = *storage_bytes;
  policy["max_concurrent_jobs"] = jobs;
  // Called at this point so that the GPU keys land between max_concurrent_jobs and
  // vram_limit_bytes.
  if (auto r = applyGPUOption(gpu, policy, io.env); !r) return std::unexpected(r.error());
  if (vram_bytes != 0) policy["vram_limit_bytes"] = vram_bytes;
  if (auto r = send(io.out, "PUT", "/v1/resources", &policy, kRequestTimeout); !r) {
    return std::unexpected(r.error());
  }
  return 0;
}

}  // namespace

// No word at all means show.
Status runResources(const Args& args, const Streams& io) {
  if (args.empty() || args[0] == "show") {
    if (auto r = showGET(io.out, "/v1/resources"); !r) return std::unexpected(r.error());
    return 0;
  }
  // Drops the word "set" so that the flag parser sees only the options.
  if (args[0] == "set") return resourcesSet(Args(args.begin() + 1, args.end()), io);
  return usage("resources show|set");
}

}  // namespace zavik::ctl
