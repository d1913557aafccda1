/*
 * Pins down which policies both forms of Validate accept, and the exact message for those they
 * refuse. Each table starts from a policy that fits, applies one small change per case and
 * compares the outcome with the expected text. The first test varies the machine as well as the
 * policy and follows the order of the checks. The second holds a partition and its head machine
 * fixed, to show which of the two supplies each limit.
 */
#include <gtest/gtest.h>

#include "resources/resources.h"

namespace zavik::resources {
namespace {

// 8 physical cores, 16 logical CPUs, 64 GiB RAM, 1 TiB free, two GPUs: one
// of 24 GiB and an AMD one whose memory was not found.
hardware::Info machine() {
  // The second GPU sets no MemoryBytes, which gives the cases below a GPU whose memory is unknown.
  // Validate does not read StorageTotalBytes; free space is what counts.
  return hardware::Info{.PhysicalCores = 8, .LogicalCPUs = 16, .MemoryBytes = 64ull << 30,
                        .StorageTotalBytes = 2ull << 40, .StorageFreeBytes = 1ull << 40,
                        .GPUs = {{.Vendor = "NVIDIA", .Model = "RTX 3090", .MemoryBytes = 24ull << 30},
                                 {.Vendor = "AMD", .Model = "Cezanne"}}};
}

// A configured policy that fits machine().
Policy fitting() {
  // Each amount lies below machine()'s limit, so a case that changes one field breaks one rule.
  // GPU sharing is off and no index is listed, so GPU cases set what they need.
  return Policy{.Configured = true, .CPUCores = 4, .CPUThreads = 8, .MemoryBytes = 16ull << 30,
                .StorageBytes = 100ull << 30, .MaxConcurrentJobs = 2};
}

TEST(Validate, ChecksInOrderFirstFailureDecides) {
  // The change gets both policy and machine, since some cases need a machine with something
  // missing. Lambdas that capture nothing convert to this plain function pointer.
  struct Case {
    const char* name;
    void (*change)(Policy&, hardware::Info&);
    const char* message;  // "" when the policy fits
  } cases[] = {
      {"fits", [](Policy&, hardware::Info&) {}, ""},
      {"whole machine", [](Policy& p, hardware::Info& h) {
         // Every amount equals its limit, which shows that the bounds are inclusive.
         p.CPUCores = 8; p.CPUThreads = 16; p.MemoryBytes = h.MemoryBytes;
         p.StorageBytes = h.StorageFreeBytes; }, ""},
      // 1. cores, bounded by the detected physical cores.
      {"cores above", [](Policy& p, hardware::Info&) { p.CPUCores = 9; },
       "cpu_cores must be between 0 and 8: 9 asked"},
      {"cores negative before threads", [](Policy& p, hardware::Info&) {
         // Both fields are out of range, and the message names the cores because they are checked
         // first.
         p.CPUCores = -1; p.CPUThreads = 99; }, "cpu_cores must be between 0 and 8: -1 asked"},
      // 2. threads.
      {"threads above", [](Policy& p, hardware::Info&) { p.CPUThreads = 17; },
       "cpu_threads must be between 0 and 16: 17 asked"},
      {"threads negative", [](Policy& p, hardware::Info&) { p.CPUThreads = -1; },
       "cpu_threads must be between 0 and 16: -1 asked"},
      // 3. threads below cores, only when both are stated.
      {"threads below cores", [](Policy& p, hardware::Info&) { p.CPUCores = 8; p.CPUThreads = 4; },
       "cpu_threads cannot be lower than cpu_cores"},
      {"cores not stated", [](Policy& p, hardware::Info&) { p.CPUCores = 0; p.CPUThreads = 4; }, ""},
      // 4. memory, checked before the configured-policy rule.
      {"memory above RAM", [](Policy& p, hardware::Info& h) {
         // Zero jobs would break the configured-policy rule too, but memory is compared earlier.
         // 64 GiB is 68719476736 bytes, so one more rounds to the same "64.0 GiB", and the exact
         // count in brackets is what shows the difference.
         p.MemoryBytes = h.MemoryBytes + 1; p.MaxConcurrentJobs = 0; },
       "memory_bytes exceeds detected RAM: 64.0 GiB (68719476737 bytes) asked, 64 GiB detected"},
      {"memory unknown", [](Policy& p, hardware::Info& h) { h.MemoryBytes = 0; },
       "memory_bytes exceeds detected RAM: 16 GiB asked, 0 B detected"},
      // 5. storage against the free space, skipped when that is unknown.
      {"storage above free", [](Policy& p, hardware::Info& h) {
         // One byte over 1 TiB, which is 1099511627776 bytes, so the refusal starts directly above
         // the limit.
         p.StorageBytes = h.StorageFreeBytes + 1; }, "storage_bytes exceeds currently available storage: 1.0 TiB (1099511627777 bytes) asked, 1 TiB free"},
      {"free space unknown", [](Policy& p, hardware::Info& h) {
         // 5 TiB is more than machine() has free, and it passes because a free space of zero turns
         // the check off.
         h.StorageFreeBytes = 0; p.StorageBytes = 5ull << 40; }, ""},
      // 6.
      {"negative jobs", [](Policy& p, hardware::Info&) { p.MaxConcurrentJobs = -1; },
       "max_concurrent_jobs cannot be negative"},
      // 7. GPU sharing.
      {"sharing without GPUs", [](Policy& p, hardware::Info& h) {
         // Index 0 would also be out of range with the list cleared, but the missing GPU is
         // reported before the indexes are looked at.
         h.GPUs.clear(); p.GPUEnabled = true; p.GPUIndexes = {0}; },
       "GPU sharing requested but no GPU was detected"},
      {"sharing without indexes", [](Policy& p, hardware::Info&) { p.GPUEnabled = true; },
       "GPU sharing requires at least one gpu index"},
      {"sharing one GPU", [](Policy& p, hardware::Info&) { p.GPUEnabled = true; p.GPUIndexes = {1}; }, ""},
      // 8. every index, in order, whether or not sharing is enabled.
      {"index out of range, sharing off", [](Policy& p, hardware::Info& h) {
         // One GPU is left, so index 3 is out of range, and it is refused although GPUEnabled is
         // still false.
         h.GPUs.resize(1); p.GPUIndexes = {3}; }, "gpu index 3 is invalid"},
      {"index negative", [](Policy& p, hardware::Info&) { p.GPUIndexes = {0, -1}; },
       "gpu index -1 is invalid"},
      {"index equal to count", [](Policy& p, hardware::Info&) { p.GPUIndexes = {2}; },
       "gpu index 2 is invalid"},
      {"vram above the GPU's", [](Policy& p, hardware::Info&) {
         // The limit is one byte above GPU 0's 24 GiB. Index 5 is invalid as well, but the loop
         // takes each index through both its checks before the next, so GPU 0 is reported.
         p.GPUEnabled = true; p.GPUIndexes = {0, 5}; p.VRAMLimitBytes = (24ull << 30) + 1; },
       "vram_limit_bytes exceeds detected VRAM for gpu index 0"},
      {"vram equal to the GPU's", [](Policy& p, hardware::Info&) {
         // An equal limit passes, because the check refuses a GPU with less memory than the limit.
         p.GPUIndexes = {0}; p.VRAMLimitBytes = 24ull << 30; }, ""},
      {"vram of a GPU with unknown memory", [](Policy& p, hardware::Info&) {
         // 1 << 50 is far beyond any memory listed here, and it passes since GPU 1's size is
         // unknown.
         p.GPUIndexes = {1}; p.VRAMLimitBytes = 1ull << 50; }, ""},
      // 9. a configured policy states threads, memory and jobs.
      {"configured without jobs", [](Policy& p, hardware::Info&) { p.MaxConcurrentJobs = 0; },
       "configured policy requires cpu_threads, memory_bytes and max_concurrent_jobs greater than zero"},
      {"configured without threads", [](Policy& p, hardware::Info&) { p.CPUCores = 0; p.CPUThreads = 0; },
       "configured policy requires cpu_threads, memory_bytes and max_concurrent_jobs greater than zero"},
      {"configured without memory", [](Policy& p, hardware::Info&) { p.MemoryBytes = 0; },
       "configured policy requires cpu_threads, memory_bytes and max_concurrent_jobs greater than zero"},
      {"unconfigured zeros", [](Policy& p, hardware::Info&) { p = Policy{}; }, ""},
      {"unconfigured still bounded", [](Policy& p, hardware::Info&) { p = Policy{.CPUThreads = 17}; },
       "cpu_threads must be between 0 and 16: 17 asked"},
  };
  for (const auto& c : cases) {
    // Policy and machine are built anew for each case, so one case's change cannot reach the next.
    Policy p = fitting();
    hardware::Info h = machine();
    c.change(p, h);
    auto r = Validate(p, h);
    if (*c.message == '\0') {
      // GoogleTest evaluates the streamed text when the expectation fails, so error() is not
      // called on a result that holds no error.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // ASSERT leaves the whole test at once, which keeps error() below from being called on a
      // success; the remaining cases are then not run.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

// Against a partition of 64 CPUs, 512 GiB and two GPUs the head's own
// CPUs, RAM and GPUs do not matter; its storage still does.
TEST(Validate, AgainstAClusterPartition) {
  // The change gets the policy alone, as partition and head stay the same for all cases. In the
  // last case threads are 0 while fitting() still has 4 cores: the comparison of threads with
  // cores is skipped for a zero, so the configured-policy rule gives the message.
  struct Case {
    const char* name;
    void (*change)(Policy&);
    const char* message;  // "" when the policy fits
  } cases[] = {
      {"beyond the head, within the partition",
       [](Policy& p) { p.CPUCores = 32; p.CPUThreads = 64; p.MemoryBytes = 512ull << 30; }, ""},
      {"cores above", [](Policy& p) { p.CPUCores = 65; },
       "cpu_cores must be between 0 and 64 (the CPUs of Slurm partition short): 65 asked"},
      {"threads above", [](Policy& p) { p.CPUThreads = 65; },
       "cpu_threads must be between 0 and 64 (the CPUs of Slurm partition short): 65 asked"},
      {"threads below cores", [](Policy& p) { p.CPUCores = 8; p.CPUThreads = 4; },
       "cpu_threads cannot be lower than cpu_cores"},
      {"memory above", [](Policy& p) { p.MemoryBytes = (512ull << 30) + 1; },
       "memory_bytes exceeds the memory of Slurm partition short (549755813888 bytes): 512.0 GiB (549755813889 bytes) asked"},
      {"gpus of the partition, vram not checked",
       [](Policy& p) { p.GPUEnabled = true; p.GPUIndexes = {0, 1}; p.VRAMLimitBytes = 1ull << 50; }, ""},
      {"gpu index beyond the partition's", [](Policy& p) { p.GPUEnabled = true; p.GPUIndexes = {2}; },
       "gpu index 2 is invalid: Slurm partition short has 2 GPUs"},
      {"storage is the head's", [](Policy& p) { p.StorageBytes = (1ull << 40) + 1; },
       "storage_bytes exceeds currently available storage: 1.0 TiB (1099511627777 bytes) asked, 1 TiB free"},
      {"still needs threads", [](Policy& p) { p.CPUThreads = 0; },
       "configured policy requires cpu_threads, memory_bytes and max_concurrent_jobs greater "
       "than zero"},
  };
  // Every figure is at least as large as the head's: 64 CPUs against 16, and 512 GiB against 64. A
  // policy that asks for all of it passes only if the head's own limits are left out.
  const Cluster partition{.partition = "short", .cpus = 64, .memory_bytes = 512ull << 30, .gpus = 2};
  hardware::Info head = machine();
  // With no GPU on the head, the case that shares indexes 0 and 1 can pass only on the partition's
  // count of 2.
  head.GPUs.clear();
  for (const auto& c : cases) {
    Policy p = fitting();
    c.change(p);
    // The third argument selects the partition form of Validate; head is still passed for its free
    // storage.
    auto r = Validate(p, head, partition);
    if (*c.message == '\0') {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  // This stands outside the table because it needs a partition without GPUs, where gpus keeps its
  // default of 0. The rest of the policy fits 4 CPUs and 1 GiB, and index 0, also out of range
  // here, is not reached.
  auto none = Validate(Policy{.Configured = true, .CPUThreads = 1, .MemoryBytes = 1,
                              .MaxConcurrentJobs = 1, .GPUEnabled = true, .GPUIndexes = {0}},
                       head, Cluster{.partition = "cpu", .cpus = 4, .memory_bytes = 1 << 30});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "GPU sharing requested but Slurm partition cpu has no GPU");
}

}  // namespace
}  // namespace zavik::resources
