// One job run on the lab's Slurm cluster instead of on this machine: the
// same Apptainer command as a local run, in a batch script handed to
// sbatch, followed through the Watcher, and its files checked as after a
// local run. Slurm schedules; the node only submits, waits and cancels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "containers/apptainer.h"
#include "slurm/watcher.h"
#include "sys/env.h"
#include "sys/file.h"

namespace zavik::slurm {

// The Slurm job ID of a job handed to the cluster, in its job directory:
// the ID and a newline, written atomically once sbatch has answered.
inline constexpr char kSlurmJobIDFile[] = "zavik-slurm-job-id";

// One admitted job as the cluster gets it.
struct BatchJob {
  // The node's job ID: Slurm's job name and the batch script's file name.
  std::string id;
  // The job directory, bound at /work; must be reachable at the same path
  // on the cluster's nodes. Nothing in it is followed when it is a link.
  std::shared_ptr<const sys::Directory> job_dir;
  // The job's log, a name in job_dir; Slurm appends the run's output to it.
  std::string log_file;
  // The "cache" role directory, for Apptainer's variables.
  std::string cache_role_dir;
  // The image, file names and threads; job_dir, log_file and thread_env
  // are set from the fields above.
  containers::FastpCommand fastp;
  uint64_t memory_bytes = 0;
  bool gpu = false;
};

// How a job handed to the cluster ended.
struct Outcome {
  // kCompleted, kFailed or kCancelled; empty when the daemon stopped
  // while the job was in Slurm (it was left there and can be resumed).
  std::string status;
  // The batch script's exit status; -1 when unknown.
  int64_t exit_code = -1;
  // Set exactly when status is not kCompleted.
  std::optional<Error> error;
};

// The Slurm job ID stored in jobDir. Errors: the read error (which names
// the file; IsNotFound() when there is none), or "PATH holds no Slurm job
// ID: %q".
Result<std::string> ReadSlurmJobID(const sys::Directory& jobDir);

// Safe for concurrent use: each job's run is on its own thread.
class Cluster {
 public:
  // Batch scripts are written in scriptDir (created 0750 when missing),
  // which only the daemon may write, and removed once sbatch has read
  // them. watcher and env must outlive the cluster.
  Cluster(config::Executor executor, std::string scriptDir, Watcher& watcher,
          const sys::Env& env);

  // Writes the batch script, removes an earlier exit status and Slurm job
  // ID from the job directory, submits with sbatch (SbatchArgs), stores the
  // Slurm job ID, then follows the job as Follow does. A Slurm job ID that
  // cannot be stored has its job cancelled and fails the run. Errors before
  // Slurm has the job: failed, naming the step ("sbatch: exit status 1:
  // ...").
  Outcome Run(std::stop_token job, std::stop_token daemon, const BatchJob& b);

  // Follows a job submitted earlier (by this daemon or a previous one)
  // from the Slurm job ID stored in its directory; fails with
  // ReadSlurmJobID's error when there is none.
  Outcome Resume(std::stop_token job, std::stop_token daemon, const BatchJob& b);

  // Waits through the Watcher for slurmID's end. When job stops: if daemon
  // has stopped too, the Slurm job is left running and unwatched (status
  // ""); otherwise scancel runs (retried by the watcher's passes while it
  // fails) and the end is awaited, status kCancelled with "context
  // canceled", or "" if daemon stops meanwhile. A job Slurm ran to
  // completion has the same files checked as after a local run (output,
  // JSON report, HTML report non-empty regular files; the report parses):
  // exit code 0 with "required output missing/empty: NAME", the read
  // error, or "fastp JSON report is invalid: ...".
  Outcome Follow(std::stop_token job, std::stop_token daemon, const BatchJob& b,
                 const std::string& slurmID);

  // Cancels whatever Slurm still holds under the job name id ("scancel
  // --name=ID"): the job of a daemon that died before it stored the Slurm
  // job ID sbatch gave. Nothing held is no error; the error is scancel's.
  Result<void> CancelByName(const std::string& id);

 private:
  Result<std::string> submit(const BatchJob& b, const containers::FastpCommand& fastp);
  Outcome check(const BatchJob& b, const JobEnd& end) const;

  // Constant after construction.
  const config::Executor executor_;
  const std::string scriptDir_;
  Watcher& watcher_;
  const sys::Env env_;
};

}  // namespace zavik::slurm
