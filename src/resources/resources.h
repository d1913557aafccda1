// The resource policy: how much of the machine the node shares with jobs.
// Kept in "resources.json" in the data directory and checked against a
// hardware inventory before it is saved.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hardware/hardware.h"

namespace zavik::resources {

inline constexpr char kFileName[] = "resources.json";

// The empty policy (all zero, false or absent) is that of a node that was
// never configured; such a node accepts no jobs.
struct Policy {
  bool Configured = false;
  int64_t CPUCores = 0;  // physical cores shared; 0 means not stated
  int64_t CPUThreads = 0;
  uint64_t MemoryBytes = 0;
  uint64_t StorageBytes = 0;
  int64_t MaxConcurrentJobs = 0;
  bool GPUEnabled = false;
  std::vector<int64_t> GPUIndexes{};  // positions in the inventory's GPUs
  uint64_t VRAMLimitBytes = 0;      // per selected GPU; 0 means not stated
};

// Keys in field order; "cpu_cores", "gpu_indexes" and "vram_limit_bytes"
// are left out when empty.
Json ToJson(const Policy& p);
Result<void> FromJson(const Json& j, Policy& p);

// The policy in one line for the log: "8 threads, 16 GiB memory, 100 GiB
// storage, at most 2 jobs", then ", GPUs 0,1" when GPUs are shared; "not
// configured" for a policy that admits no job.
std::string Describe(const Policy& p);

// The path of "resources.json" in dataDir.
std::string Path(const std::string& dataDir);

// The stored policy, as stored: nothing is validated or defaulted. A missing
// file gives the empty policy and no error. Otherwise the read error, or
// "decode PATH: <decoder message>" for contents that are not a policy.
// Never creates the file.
Result<Policy> Load(const std::string& dataDir);

// Writes the policy to "resources.json" (two-space indented JSON and a
// newline, mode 0640), creating dataDir with mode 0750 when missing. The
// file is replaced atomically: readers see the old or the new policy, never
// a part. Does not validate; callers Validate first. Concurrent calls in one
// process are serialised; the last one wins.
Result<void> Save(const std::string& dataDir, const Policy& p);

// A check of a policy before it is adopted: Validate against an inventory,
// or the cluster's Validate for a node whose jobs run in Slurm.
using PolicyCheck = std::function<Result<void>(const Policy&)>;

// Why Adopt kept the stored policy.
struct NotAdopted {
  bool Rejected = false;  // the check refused it; Cause is the check's error
  Error Cause;            // else Save's error
};

// Adopts a policy sent by the network backend: checks it with check and,
// when it passes, saves it to dataDir (see Save). Nothing is written when
// the check fails.
std::expected<void, NotAdopted> Adopt(const std::string& dataDir, const Policy& p,
                                      const PolicyCheck& check);

// Nothing when the policy fits the inventory; otherwise an error whose text
// is the first failing check (for example "memory_bytes exceeds detected
// RAM"), without context, for callers to prefix.
Result<void> Validate(const Policy& p, const hardware::Info& hw);

// What the machines of a Slurm partition offer together, for a node that
// hands its jobs to them.
struct Cluster {
  std::string partition;
  int64_t cpus = 0;
  uint64_t memory_bytes = 0;
  int64_t gpus = 0;
};

// Validate for a node whose jobs run on cluster: the policy bounds what
// the node hands to the cluster at once. cpu_cores and cpu_threads go up
// to the cluster's CPUs ("cpu_threads must be between 0 and N (the CPUs
// of Slurm partition P)"), memory_bytes up to its memory, GPU sharing
// needs its GPUs and gpu_indexes below their count; vram_limit_bytes is
// not checked. storage_bytes is still checked against hw, whose storage
// holds the jobs; the other checks are Validate's.
Result<void> Validate(const Policy& p, const hardware::Info& hw, const Cluster& cluster);

}  // namespace zavik::resources
