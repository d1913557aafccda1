/*
 * Gathers host name, kernel, CPU, memory, storage and GPUs into one Info. DetectAt asks each
 * source in turn, and a source that gives nothing leaves its field empty, zero or "unknown"
 * instead of failing the whole detection. Programs, kernel files and filesystem figures are
 * reached through the Env passed in, so tests can replace them, while the host name and logical
 * CPU count come from the running machine.
 */
#include <charconv>

#include "base/strings.h"
#include "hardware/hardware.h"
#include "hardware/steps.h"
#include "sys/env.h"
#include "sys/host.h"

namespace zavik::hardware {

namespace {

// The build's own names, as the inventory reports them.
#if defined(__x86_64__)
constexpr char kArchitecture[] = "amd64";
#elif defined(__aarch64__)
constexpr char kArchitecture[] = "arm64";
#elif defined(__i386__)
constexpr char kArchitecture[] = "386";
#elif defined(__arm__)
constexpr char kArchitecture[] = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr char kArchitecture[] = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr char kArchitecture[] = "ppc64le";
#elif defined(__s390x__)
constexpr char kArchitecture[] = "s390x";
#else
constexpr char kArchitecture[] = "unknown";
#endif

}  // namespace

// Takes the whole text or nothing: "24576" passes, while "", "-1" and values beyond 64 bits fail
// and leave out untouched.
bool parseUint(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first non-digit without an error, so "12kB" is caught only by
  // comparing end.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

std::string command(const sys::Env& env, const std::vector<std::string>& argv) {
  sys::Command cmd;
  cmd.argv = argv;
  cmd.stderr_to = sys::Output::kDiscard;
  auto r = env.Run(cmd);
  // A program that cannot be run or exits with a failure counts as one that printed nothing.
  if (!r || !r->Success()) return "";
  return std::string(TrimSpace(r->out));
}

std::pair<uint64_t, uint64_t> filesystemBytes(const std::string& path, const sys::Env& env) {
  auto space = env.Space(path);
  if (!space) return {0, 0};
  return {space->total_bytes, space->available_bytes};
}

Info DetectAt(const std::string& path, const sys::Env& env) {
  const sys::ProcFs& kernel = env.proc;
  Info info;
  info.OS = "linux";
  info.Architecture = kArchitecture;
  auto host = sys::Hostname();
  if (host) info.Hostname = *host;
  auto [total, free] = filesystemBytes(path.empty() ? "/" : path, env);
  info.StorageTotalBytes = total;
  info.StorageFreeBytes = free;
  info.Kernel = command(env, {"uname", "-r"});
  info.CPUModel = cpuModel(kernel);
  info.LogicalCPUs = sys::StartupCPUCount();
  // Needs LogicalCPUs set first, as the fallback when the kernel lists no topology.
  info.PhysicalCores = physicalCores(kernel, info.LogicalCPUs);
  info.MemoryBytes = memoryBytes(kernel);
  info.GPUs = gpus(env);
  return info;
}

Info Detect(const sys::Env& env) { return DetectAt("/", env); }

}  // namespace zavik::hardware
