// The Slurm executor as the rest of the node meets it: the partition's
// figures, cached, and the storage probe that opens the node to jobs.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "hardware/hardware.h"
#include "jobengine/gate.h"
#include "resources/resources.h"
#include "slurm/partition.h"
#include "slurm/probe.h"
#include "sys/env.h"

namespace zavik::jobengine {

// How old the partition's figures may be before they are asked again.
inline constexpr std::chrono::seconds kPartitionMaxAge{60};
// How long after a probe that could not tell (or storage that was not
// ready) the probe runs again.
inline constexpr std::chrono::seconds kProbeRetry{60};
// How often storage that is not ready yet is looked at again: the probe
// runs as soon as the roles are set.
inline constexpr std::chrono::seconds kStorageRetry{2};

// Until the storage probe has passed, the engine admits no job (submissions
// still queue). A probe that fails for good (a compute node sees other
// files at a role's path) refuses submissions until the daemon restarts;
// one that could not tell (sbatch failed, the job did not run in time, the
// roles were not ready) refuses them too, and runs again after kProbeRetry.
//
// Safe for concurrent use after Start. Figures are read with one sinfo
// call, never while the lock is held.
class SlurmExecutor : public Gate {
 public:
  enum class Probe { kPending, kPassed, kFailed };

  // Batch scripts go in DATADIR/slurm-scripts. env must outlive this.
  SlurmExecutor(config::Executor executor, std::string dataDir, const sys::Env& env,
                slurm::ProbeOptions probe = {});
  // Stops the probe and joins its thread.
  ~SlurmExecutor() override;
  SlurmExecutor(const SlurmExecutor&) = delete;
  SlurmExecutor& operator=(const SlurmExecutor&) = delete;

  // Reads the figures once, then starts the probe on a thread of its own,
  // which ends when it has passed or failed for good, when daemon stops or
  // with this object. Call once.
  void Start(std::stop_token daemon);

  // The probe's state now and, when failed, why.
  std::pair<Probe, std::string> ProbeState() const;

  // The figures: the cached ones while younger than kPartitionMaxAge
  // (fresh gives newer ones), else read again. A failed read keeps the
  // cached figures for callers that do not ask for fresh ones, and is
  // returned otherwise.
  Result<slurm::Partition> Figures(bool fresh = false) const;

  // resources::Validate against the partition's totals, read afresh.
  // Errors: Validate's, or the read error with HttpStatus() 503.
  Result<void> ValidatePolicy(const resources::Policy& p, const hardware::Info& hw) const;

  // {"kind": "slurm", "partition", "nodes", "cpus", "memory_bytes", "gpus",
  // "probe": "passed" | "pending" | "failed: <why>"}; the figures are null
  // when they cannot be read.
  Json Describe() const;

  // Gate: admitting once the probe has passed. A submission is refused
  // (Refusal::kUnavailable) while the probe has failed, and when its threads or memory
  // exceed the largest node of the partition (when the figures are known):
  // "threads (N) exceed the CPUs of the largest node of Slurm partition P (M)".
  bool Admitting() const override;
  Result<void> CheckSubmission(int64_t threads, uint64_t memoryBytes) const override;

  // One try of the probe, as the thread runs it: the role directories
  // ("jobs", "workspace", "containers", "cache") looked up and probed.
  // Returns true when there is nothing more to try (passed, failed for
  // good). Exposed for tests.
  bool ProbeOnce(std::stop_token stop);

 private:
  // The four shared roles' directories, or why they are not ready.
  Result<std::vector<slurm::ProbeTarget>> probeTargets() const;
  // Empty when the roles are ready; otherwise why not, logged when it
  // differs from logged (which takes the new reason).
  std::string storageNotReady(std::string& logged) const;
  void setProbe(Probe state, std::string why);

  // Constant after construction.
  const config::Executor executor_;
  const std::string dataDir_;
  const sys::Env env_;
  const slurm::ProbeOptions probeOptions_;

  // mu_ guards the members below it.
  mutable std::mutex mu_;
  // The last figures read, the last read's error and when it was made.
  mutable std::optional<slurm::Partition> figures_;
  mutable Error figuresError_;
  mutable std::chrono::steady_clock::time_point figuresAt_{};
  Probe probe_ = Probe::kPending;
  std::string probeWhy_;

  std::jthread thread_;
};

}  // namespace zavik::jobengine
