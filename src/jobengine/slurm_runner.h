// Admitted jobs run on the lab's Slurm cluster instead of on this machine.
#pragma once

#include <stop_token>
#include <string>

#include "base/error.h"
#include "jobengine/runner.h"
#include "slurm/cluster.h"
#include "sys/env.h"

namespace zavik::jobengine {

// The same checks before the run as FastpRunner (CheckBeforeRun: the image
// still the pinned one, the "cache" role usable, the job's log writable),
// except that "sbatch" must be found instead of "apptainer" and the status
// directory below is made before the log is opened; then the job goes
// through cluster (slurm::Cluster::Run): the same Apptainer command in a
// batch script, its Slurm job ID stored in the daemon's data directory,
// its exit status left in JOBS/.zavik-node/slurm/ID (jobs::kNodeDir, made
// 0750 here, out of the container's reach), its files checked after Slurm
// ran it to completion. The job directory, the image, that status
// directory and the "cache" role must be at the same paths on the
// cluster's nodes.
//
// Stopping the job cancels it in Slurm (scancel) and waits for its end,
// unless daemon has stopped: then the Slurm job is left running, for
// Resume after the next start. A job Slurm cancelled by itself ends with
// an error ("slurm job N: cancelled in Slurm..."), since RunOutcome holds
// no status.
class SlurmRunner : public JobRunner {
 public:
  // cluster must outlive the runner.
  SlurmRunner(std::string dataDir, std::string toolsManifest, slurm::Cluster& cluster,
              std::stop_token daemon, const sys::Env& env, TaskFiles files = {})
      : dataDir_(std::move(dataDir)), toolsManifest_(std::move(toolsManifest)),
        cluster_(cluster), daemon_(daemon), env_(env), files_(std::move(files)) {}
  RunOutcome Run(std::stop_token job, const Metadata& m) override;

  // Follows the Slurm job a previous daemon submitted for m, from the ID
  // stored in the data directory, once Slurm has confirmed it is m's
  // (slurm::Cluster::Resume), without checking the image again. Nothing
  // in the job directory is read for it.
  RunOutcome Resume(std::stop_token job, const Metadata& m) override;
  // True when the data directory holds the Slurm job ID a previous daemon
  // stored for m: the job was handed to Slurm and is followed again.
  bool Resumable(const Metadata& m) override;
  // A job left "preparing" or "running" without a stored Slurm job ID may
  // still have been taken by sbatch: whatever Slurm holds under its name
  // for the node's user is cancelled (slurm::Cluster::CancelByName), a
  // failure logged; what the node kept of the job is removed.
  void EndLeftovers(const Metadata& m) override;

 private:
  // slurm::Cluster::Discard for m, with its status directory when the jobs
  // storage can be found.
  void discard(const Metadata& m) const;
  // A task's end from what Slurm and its batch script left: each step's
  // exit code and times from the status directory, its tails, and its
  // outputs collected after a completed run.
  RunOutcome finishTask(std::stop_token job, const Metadata& m, const slurm::BatchJob& b,
                        slurm::Outcome out) const;
  // The checks before the run, the image's only with verifyImage, then the
  // batch job that runs m (a task's steps in one script).
  Result<slurm::BatchJob> prepare(const Metadata& m, bool verifyImage) const;

  // Constant after construction.
  const std::string dataDir_;
  const std::string toolsManifest_;
  slurm::Cluster& cluster_;
  const std::stop_token daemon_;
  const sys::Env env_;
  const TaskFiles files_;
};

}  // namespace zavik::jobengine
