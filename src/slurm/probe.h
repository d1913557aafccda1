// The storage probe: whether the cluster's compute nodes see the node's
// storage at the same paths as the node does. Jobs handed to Slurm read
// and write their job directories, images and cache by the node's paths,
// which only a batch job can check.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "sys/env.h"

namespace zavik::slurm {

// One directory the compute nodes must reach.
struct ProbeTarget {
  std::string role;  // "jobs", "workspace", ...
  std::string dir;
};

struct ProbeOptions {
  // Where the batch script is written (created 0750 when missing); only
  // the daemon may write there. The script is removed once sbatch has it.
  std::string script_dir;
  // The directory the batch job writes its answer and output into; the
  // "jobs" role.
  std::string answer_dir;
  // How often the answer and the job's state are looked at.
  std::chrono::nanoseconds poll = std::chrono::seconds(1);
  // How long the probe job may take, waiting in the queue included.
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);
  // How long after the job's end its answer is still looked for: a
  // network filesystem may show a file made elsewhere only after its
  // cached view of the directory expires.
  std::chrono::nanoseconds settle = std::chrono::seconds(60);
};

struct ProbeResult {
  // Set exactly when the probe did not pass.
  std::optional<Error> error;
  // True when the answer is final: the probe passed, or a batch job ran
  // and could not read a token or write its answer. False when it could
  // not tell (a token could not be written, sbatch failed, the job was
  // cancelled, did not end in time, or stop fired): worth another try.
  bool conclusive = true;

  bool Passed() const { return !error.has_value(); }
};

// Writes a random token into a fresh file in each target's directory,
// submits one small batch job (SbatchArgs with one CPU and 64 MiB) that
// copies the tokens into one answer file in answer_dir, then waits, one
// look per poll, until that answer appears or Slurm (squeue) reports the
// job ended, and compares. The job's output goes to a file beside the
// answer. Every file the probe made is removed before it returns; a job
// still in Slurm at the timeout or at stop is cancelled.
//
// A target whose token comes back wrong fails conclusively with "the
// Slurm compute nodes cannot read DIR at the same path: mount the jobs,
// workspace, containers and cache storage at the same paths on every node
// of partition P"; a job that ended (completed, failed, out of memory, or
// gone from squeue for three looks) and left no answer within settle,
// with "... cannot write to ANSWER_DIR at the same path: ...", its output
// appended.
ProbeResult ProbeStorage(const sys::Env& env, std::stop_token stop,
                         const config::Executor& executor,
                         const std::vector<ProbeTarget>& targets, const ProbeOptions& options);

}  // namespace zavik::slurm
