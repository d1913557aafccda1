/*
 * Decides whether a policy fits either the machine itself or a Slurm partition, and returns the
 * first failing check as an error. The two overloads of Validate run their checks in a fixed
 * order, which decides the message when several rules are broken. The partition form takes its
 * CPU, memory and GPU bounds from the cluster, then ends in validateRest for storage and job
 * limits. The machine form does all its checks itself, so a change to a shared rule has to be made
 * in both places.
 */
#include "resources/resources.h"

#include "base/strings.h"

namespace zavik::resources {

namespace {

// The checks that do not depend on where jobs run.
Result<void> validateRest(const Policy& p, const hardware::Info& hw) {
  // Zero free bytes stands for unknown, and then any storage size passes.
  if (hw.StorageFreeBytes != 0 && p.StorageBytes > hw.StorageFreeBytes) {
    return Fail("storage_bytes exceeds currently available storage: {} asked, {} free",
                FormatExactBytes(p.StorageBytes), FormatExactBytes(hw.StorageFreeBytes));
  }
  if (p.MaxConcurrentJobs < 0) return Fail("max_concurrent_jobs cannot be negative");
  // Negative job and thread counts were refused earlier, so comparing with zero is enough. Storage
  // may be zero, and an unconfigured policy of all zeros passes.
  if (p.Configured && (p.CPUThreads == 0 || p.MemoryBytes == 0 || p.MaxConcurrentJobs == 0)) {
    return Fail(
        "configured policy requires cpu_threads, memory_bytes and max_concurrent_jobs greater "
        "than zero");
  }
  return {};
}

}  // namespace

Result<void> Validate(const Policy& p, const hardware::Info& hw, const Cluster& cluster) {
  const std::string of = "Slurm partition " + cluster.partition;
  if (p.CPUCores < 0 || p.CPUCores > cluster.cpus) {
    return Fail("cpu_cores must be between 0 and {} (the CPUs of {}): {} asked", cluster.cpus, of,
                p.CPUCores);
  }
  if (p.CPUThreads < 0 || p.CPUThreads > cluster.cpus) {
    return Fail("cpu_threads must be between 0 and {} (the CPUs of {}): {} asked", cluster.cpus,
                of, p.CPUThreads);
  }
  // Zero means not stated, so the two are compared when both are given: 8 cores with 4 threads
  // fails, 0 cores with 4 threads passes.
  if (p.CPUCores > 0 && p.CPUThreads > 0 && p.CPUThreads < p.CPUCores) {
    return Fail("cpu_threads cannot be lower than cpu_cores");
  }
  if (p.MemoryBytes > cluster.memory_bytes) {
    return Fail("memory_bytes exceeds the memory of {} ({} bytes): {} asked", of,
                cluster.memory_bytes, FormatExactBytes(p.MemoryBytes));
  }
  if (p.GPUEnabled) {
    if (cluster.gpus == 0) return Fail("GPU sharing requested but {} has no GPU", of);
    if (p.GPUIndexes.empty()) return Fail("GPU sharing requires at least one gpu index");
  }
  // Indexes are checked even when sharing is off. With 2 GPUs, 0 and 1 are valid and 2 is refused.
  for (int64_t index : p.GPUIndexes) {
    if (index < 0 || index >= cluster.gpus) {
      return Fail("gpu index {} is invalid: {} has {} GPUs", index, of, cluster.gpus);
    }
  }
  // Storage and job limits come after the GPU checks here, but before them in the machine form, so
  // the same faulty policy can get a different first message.
  return validateRest(p, hw);
}

Result<void> Validate(const Policy& p, const hardware::Info& hw) {
  if (p.CPUCores < 0 || p.CPUCores > hw.PhysicalCores) {
    return Fail("cpu_cores must be between 0 and {}: {} asked", hw.PhysicalCores, p.CPUCores);
  }
  if (p.CPUThreads < 0 || p.CPUThreads > hw.LogicalCPUs) {
    return Fail("cpu_threads must be between 0 and {}: {} asked", hw.LogicalCPUs, p.CPUThreads);
  }
  if (p.CPUCores > 0 && p.CPUThreads > 0 && p.CPUThreads < p.CPUCores) {
    return Fail("cpu_threads cannot be lower than cpu_cores");
  }
  // Unlike free storage, detected memory of zero is not skipped: any policy that asks for memory
  // is then refused.
  if (p.MemoryBytes > hw.MemoryBytes) {
    return Fail("memory_bytes exceeds detected RAM: {} asked, {} detected",
                FormatExactBytes(p.MemoryBytes), FormatExactBytes(hw.MemoryBytes));
  }
  if (hw.StorageFreeBytes != 0 && p.StorageBytes > hw.StorageFreeBytes) {
    return Fail("storage_bytes exceeds currently available storage: {} asked, {} free",
                FormatExactBytes(p.StorageBytes), FormatExactBytes(hw.StorageFreeBytes));
  }
  if (p.MaxConcurrentJobs < 0) return Fail("max_concurrent_jobs cannot be negative");
  if (p.GPUEnabled) {
    if (hw.GPUs.empty()) return Fail("GPU sharing requested but no GPU was detected");
    if (p.GPUIndexes.empty()) return Fail("GPU sharing requires at least one gpu index");
  }
  for (int64_t index : p.GPUIndexes) {
    // This must come before the subscript below, since a negative index cast to size_t would
    // become a huge one.
    if (index < 0 || index >= static_cast<int64_t>(hw.GPUs.size())) {
      return Fail("gpu index {} is invalid", index);
    }
    uint64_t vram = hw.GPUs[static_cast<size_t>(index)].MemoryBytes;
    // The check is skipped when no limit is stated or the GPU's memory is unknown. A limit equal
    // to the GPU's memory passes.
    if (p.VRAMLimitBytes != 0 && vram != 0 && vram < p.VRAMLimitBytes) {
      return Fail("vram_limit_bytes exceeds detected VRAM for gpu index {}", index);
    }
  }
  if (p.Configured && (p.CPUThreads == 0 || p.MemoryBytes == 0 || p.MaxConcurrentJobs == 0)) {
    return Fail(
        "configured policy requires cpu_threads, memory_bytes and max_concurrent_jobs greater "
        "than zero");
  }
  return {};
}

}  // namespace zavik::resources
