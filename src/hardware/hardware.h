// The machine's inventory: operating system, kernel, host name, CPUs,
// memory, the space of one filesystem and the GPUs.
//
// Detection keeps no state and caches nothing: every call reads the kernel's
// files and runs uname, nvidia-smi and lspci again (found on PATH, never
// through a shell). No step fails: what cannot be read is left empty or zero.
// Safe for concurrent use; calls are independent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sys/env.h"

namespace zavik::hardware {

struct GPU {
  std::string Vendor{};  // "NVIDIA", "AMD", "Intel" or "GPU" when unknown
  std::string Model{};
  uint64_t MemoryBytes = 0;  // video memory; 0 when unknown
};

struct Info {
  std::string OS{};            // "linux"
  std::string Architecture{};  // "amd64" on x86-64
  std::string Kernel{};        // `uname -r`; empty when it fails
  std::string Hostname{};
  std::string CPUModel{};  // "unknown" when /proc/cpuinfo names none
  int64_t PhysicalCores = 0;
  int64_t LogicalCPUs = 0;  // the process's CPU affinity set at start
  uint64_t MemoryBytes = 0;
  uint64_t StorageTotalBytes = 0;  // of the filesystem holding the inspected path
  uint64_t StorageFreeBytes = 0;   // available to unprivileged users
  // In detection order; a GPU's position is the index a resource policy
  // names. Written as null when empty.
  std::vector<GPU> GPUs{};
};

Json ToJson(const GPU& g);
Result<void> FromJson(const Json& j, GPU& g);
Json ToJson(const Info& info);
Result<void> FromJson(const Json& j, Info& info);

// The inventory with the storage figures of the filesystem holding path
// ("/" when path is empty; both 0 when path cannot be inspected). Starts at
// most three child processes through env: uname, nvidia-smi and lspci; reads
// /proc and /sys through env.proc (a fixture tree in tests) and the
// filesystem's space through env.Space. Host name and CPU affinity are the
// real ones.
Info DetectAt(const std::string& path, const sys::Env& env);

// DetectAt("/").
Info Detect(const sys::Env& env);

}  // namespace zavik::hardware
