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
  // gpu_indexes is not set on this path, so the request carries no list for a disabled GPU share.
  if (gpu == "none") {
    policy["gpu_enabled"] = false;
    return {};
  }
  policy["gpu_enabled"] = true;
  std::vector<int64_t> indexes;
  // "all" is expanded here from the GPUs detected on this machine now: two GPUs give [0, 1], and
  // the word itself is not sent.
  if (gpu == "all") {
    size_t n = LocalHardware(env).GPUs.size();
    for (size_t i = 0; i < n; ++i) indexes.push_back(static_cast<int64_t>(i));
  } else {
    for (const std::string& piece : Split(gpu, ',')) {
      // Blanks around a piece are allowed, so "0, 1" reads like "0,1".
      std::string_view digits = TrimSpace(piece);
      int64_t index = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // from_chars stops at the first character that is no digit and accepts a minus sign. The end
      // check therefore refuses "1x", the sign check "-1", ec a number too large for int64_t, and
      // the empty check the gap in "0,,1".
      if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
          ptr != digits.data() + digits.size()) {
        return fail("--gpu must be none, all, or comma-separated GPU indexes such as 0,1");
      }
      indexes.push_back(index);
    }
  }
  // With "all" and no GPU detected the list is empty: the key is left out while gpu_enabled stays
  // true.
  if (!indexes.empty()) policy["gpu_indexes"] = indexes;
  return {};
}

// args: the arguments after "set"; options only.
Status resourcesSet(const Args& args, const Streams& io) {
  FlagSet flags("resources set");
  ResourcesOptions o;
  Declare(flags, o);
  flags.Interspersed();
  if (auto r = parseOptions(flags, args); !r) return std::unexpected(r.error());
  if (!flags.Args().empty()) {
    return usage(kResourcesSetForm);
  }

  auto memory = parseBytes(o.ram);
  if (!memory) return fail("ram: " + memory.error().message());
  auto storage_bytes = parseBytes(o.storage);
  if (!storage_bytes) return fail("storage: " + storage_bytes.error().message());
  uint64_t vram_bytes = 0;
  // The VRAM limit is optional, so an empty text skips parsing and leaves 0, which later keeps the
  // key out of the policy.
  if (!o.vram.empty()) {
    auto parsed = parseBytes(o.vram);
    if (!parsed) return fail("vram: " + parsed.error().message());
    vram_bytes = *parsed;
  }
  int64_t threads = o.threads;
  // --threads wins over its old alias: 16 with --cpu 8 stays 16, and --cpu counts only when
  // --threads is 0.
  if (threads == 0 && o.cpu > 0) threads = o.cpu;

  // The resource policy record, keys in its field order.
  Json policy = Json::object();
  policy["configured"] = true;
  // 0 means the option was not given, so the key is omitted; the thread and job counts are sent
  // even when 0.
  if (o.cores != 0) policy["cpu_cores"] = o.cores;
  policy["cpu_threads"] = threads;
  policy["memory_bytes"] = *memory;
  policy["storage_bytes"] = *storage_bytes;
  policy["max_concurrent_jobs"] = o.jobs;
  if (auto r = applyGPUOption(o.gpu, policy, io.env); !r) return std::unexpected(r.error());
  if (vram_bytes != 0) policy["vram_limit_bytes"] = vram_bytes;
  // The policy is built from the options alone and not merged with the current one: leaving out
  // --gpu sends gpu_enabled false, whatever was set before.
  if (auto r = send(io.out, "PUT", "/v1/resources", &policy, kRequestTimeout); !r) {
    return std::unexpected(r.error());
  }
  return 0;
}

}  // namespace

// The defaults 0 and "" double as "not given" in resourcesSet, so changing one here changes which
// keys are sent.
void Declare(FlagSet& flags, ResourcesOptions& o) {
  flags.Int("cores", &o.cores, 0, "shared physical CPU cores (optional)");
  flags.Int("threads", &o.threads, 0, "shared logical CPU threads");
  flags.Int("cpu", &o.cpu, 0, "deprecated alias for --threads");
  flags.String("ram", &o.ram, "", "shared RAM, e.g. 64GiB");
  flags.String("storage", &o.storage, "", "shared storage, e.g. 500GiB");
  flags.Int("jobs", &o.jobs, 0, "maximum concurrent jobs");
  flags.String("gpu", &o.gpu, "none", "none or all");
  flags.String("vram", &o.vram, "", "optional VRAM limit");
}

Status runResources(const Args& args, const Streams& io) {
  if (args.empty() || args[0] == "show") {
    if (auto r = showGET(io.out, "/v1/resources"); !r) return std::unexpected(r.error());
    return 0;
  }
  if (args[0] == "set") return resourcesSet(Args(args.begin() + 1, args.end()), io);
  return usage("resources show|set");
}

}  // namespace zavik::ctl
